// The answer to a POST /decide: which bytes of it, if any, are a decision signed for this run.
#pragma once
#include <optional>
#include <string_view>

// The signed body inside the raw reply: a 200 whose first X-Quellstow-Mac header verifies,
// with the reply label, this run's nonce and the key, over the body that Content-Length frames
// (everything after the head when there is none). Nothing for any other reply.
std::optional<std::string_view> check_reply(std::string_view reply, std::string_view key,
                                            std::string_view nonce);

// True once more bytes can't change what `check_reply` decides: the head is complete and the
// reply is refused by it alone, or the body that Content-Length announces has arrived.
bool reply_complete(std::string_view reply);
