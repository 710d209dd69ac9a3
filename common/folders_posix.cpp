// The XDG rule for the settings folder (free desktops).
#include "common/folders.h"

#include <cstdlib>

std::optional<std::filesystem::path> user_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}
