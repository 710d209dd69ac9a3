// Decide mode: Claude Code's permission hook. Forwards the request on standard input to the
// desktop program as a signed POST /decide and prints the answer once its signature checks out.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An optional "+", one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// `args` starts with "--decide". Whatever goes wrong, it prints nothing.
void decide_mode(const std::vector<std::string>& args);
