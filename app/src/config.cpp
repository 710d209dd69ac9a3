/*
 * Finds the settings folder: XDG_CONFIG_HOME when it is an absolute path, otherwise .config under
 * a non-empty HOME, otherwise an error message.
 */
#include "config.h"

#include <cstdlib>

std::expected<std::filesystem::path, std::string> app_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "com.quellstow.app";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "com.quellstow.app";
  return std::unexpected("Couldn't find the settings folder");
}
