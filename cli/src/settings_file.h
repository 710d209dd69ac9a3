// The port and token of the desktop program, from its config.json.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct PortToken {
  std::uint16_t port = 0;
  std::string token;
};

// Nothing when the file is missing or unreadable, not one JSON object as the program's strict
// reader takes it (white space may surround it; no byte-order mark, no key twice, at most 128
// levels deep), its "port" not an integer from 0 to 65535 ("-0" is the float -0.0), or its
// "token" not a string.
std::optional<PortToken> parse_port_token(std::string_view text);
// From config.json in the folder that XDG_CONFIG_HOME or HOME names, or from the file given.
std::optional<PortToken> read_port_token();
std::optional<PortToken> read_port_token(const std::string& path);
// From config.json in `folder`, named by absolute path on a hook line (Claude Code may run with
// another XDG_CONFIG_HOME or HOME); nothing for a folder that isn't absolute.
std::optional<PortToken> read_port_token_in(std::string_view folder);
