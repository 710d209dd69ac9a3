#include "settings_file.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "os.h"

std::optional<PortToken> parse_port_token(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // a parse error reads as "discarded"
    auto port = value.find("port");
    if (port == value.end()) return std::nullopt;
    std::uint64_t number = 0;
    if (port->is_number_unsigned()) {
      number = port->get<std::uint64_t>();
    } else if (port->is_number_integer() && port->get<std::int64_t>() == 0) {
      number = 0;  // -0
    } else {
      return std::nullopt;
    }
    if (number > 65535) return std::nullopt;
    auto token = value.find("token");
    if (token == value.end() || !token->is_string()) return std::nullopt;
    return PortToken{static_cast<std::uint16_t>(number), token->get<std::string>()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PortToken> read_port_token(const std::string& path) {
  // The program writes about 600 bytes and reads no more than 1 MiB of it; a larger file is
  // not read at all (it could be anything another account put there).
  constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
  auto text = read_file_bytes(path, kMaxSettingsBytes);
  if (!text) return std::nullopt;
  return parse_port_token(*text);
}

std::optional<PortToken> read_port_token() {
  auto path = os::config_path();
  if (!path) return std::nullopt;
  return read_port_token(*path);
}
