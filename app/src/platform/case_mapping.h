// Unicode case mapping of UTF-8 text (the toolkit's Unicode tables).
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The full Unicode lower-case mapping of a UTF-8 text (invalid bytes become U+FFFD).
std::string lowercase(std::string_view text);
// The full Unicode upper-case mapping (one character may become several: "ß" gives "SS").
std::string uppercase(std::string_view text);

}  // namespace platform
