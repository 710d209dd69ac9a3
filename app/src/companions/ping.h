// Away pings: the ping address rule, sending one ping, and the page's test ping.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct SharedState;

// True when the text holds a character with the Unicode White_Space property (UTF-8).
bool has_white_space(std::string_view text);

// The empty text (pings off), or an https:// or http:// address of more than 8 bytes with no
// white space anywhere.
bool is_valid_ping_url(std::string_view text);

// "{code} {standard reason phrase}", or "{code} <unknown status code>".
std::string http_status_text(long code);

// POSTs `text` to `address` (headers Title and Tags, 10 s in all); blocks its caller.
std::expected<void, std::string> send_ping(const std::string& address, const std::string& text);

// The page command: a test ping to the stored address. Success clears ping_problem and sends
// the state; a failure leaves everything as it was and returns the text for the page.
std::expected<void, std::string> ping_test(SharedState& shared);
