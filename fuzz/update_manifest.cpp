// The update server's release manifest: any bytes, as whoever answers the update address (or
// stands between it and the program) might send them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companions/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto release = updater::parse_manifest(body);
  if (!release) return 0;
  // What it offers is a semantic version and an https address, whatever the body held.
  auto version = updater::parse_version(release->version);
  if (!version || version->text != release->version) __builtin_trap();
  std::string scheme = release->url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://") __builtin_trap();
  (void)updater::file_name_of(release->url);
  return 0;
}
