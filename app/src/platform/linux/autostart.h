// Where the Linux backend keeps start at login: the XDG autostart entry, named here for its
// tests.
#pragma once
#include <expected>
#include <string>

namespace platform {

// The autostart entry's path: $XDG_CONFIG_HOME/autostart/com.quellstow.app.desktop (default
// ~/.config/autostart/...).
std::expected<std::string, std::string> autostart_entry_path();

}  // namespace platform
