// Away pings: one ping per needs-you episode of a session while the user is away, the ping
// address rule, sending one ping, and the page's test ping.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct SharedState;
struct Session;
struct AskView;

// True when the text holds a character with the Unicode White_Space property (UTF-8).
bool has_white_space(std::string_view text);

// The empty text (pings off), or an https:// or http:// address of more than 8 bytes with no
// white space anywhere.
bool is_valid_ping_url(std::string_view text);

// POSTs `text` to `address` with the headers Title and Tags and no content type, through the
// outbound client (10 s in all); blocks its caller. Errors: the client's text, "it answered {}".
// Exposed for the tests.
std::expected<void, std::string> send_ping(const std::string& address, const std::string& text);

// The page command: a test ping to the stored address. Success clears ping_problem and sends
// the state; a failure leaves everything as it was and returns the text for the page.
std::expected<void, std::string> ping_test(SharedState& shared);

// The message of one ping: "A Claude session needs you" in privacy mode; else the session's
// name with the first line of its first pending question ("{} asks: {}"), or with its
// current tool ("{} needs you · {}"), or alone ("{} needs you").
// Exposed for the tests.
std::string make_ping_text(const Session& session, const std::vector<AskView>& asks, bool privacy);

// One pass of the ping thread. `pinged` holds the sessions pinged in their current needs-you
// episode: an id leaves it when its session no longer needs the user. When an address is
// set and the user has been idle for ping_after_minutes, each session that newly needs the
// user gets one ping; its outcome goes to ping_problem and the state is sent after each one.
// A failed ping is not tried again in the same episode. Returns how long the user has yet to be
// idle before a session waiting for its ping is due, or nothing when none waits (no address, or
// no session newly needing the user): the pass to come then is one that a change wakes. The
// idle time is read only while a session waits for its ping.
// Exposed for the tests.
std::optional<std::uint64_t> ping_pass(SharedState& shared, std::unordered_set<std::string>& pinged,
                                       const std::function<std::uint64_t()>& input_idle_ms);

// The thread body: a pass, then a wait for a change of the ping settings or, while an address
// is set, of a session's need of the user (wake_pings), or for the moment ping_pass gave; for
// ever.
[[noreturn]] void run_ping_loop(std::shared_ptr<SharedState> shared);
