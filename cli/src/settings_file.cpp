#include "settings_file.h"

#include "common/files.h"
#include "common/json.h"
#include "os.h"

std::optional<PortToken> parse_port_token(std::string_view text) {
  // Read as the desktop program reads its file: the strict reader, with the same rules.
  auto value = json::read(text, {.max_depth = 128, .reject_duplicates = true});
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* port = json::field(*value, "port");
  if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
  const std::string* token = json::text_field(*value, "token");
  if (!token) return std::nullopt;
  return PortToken{static_cast<std::uint16_t>(port->get<std::uint64_t>()), *token};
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

std::optional<PortToken> read_port_token_in(std::string_view folder) {
  auto path = os::config_path_in(folder);
  if (!path) return std::nullopt;
  return read_port_token(*path);
}
