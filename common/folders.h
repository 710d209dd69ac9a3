// The XDG rule for the user's settings folder, as both programs and the autostart entry use it.
#pragma once
#include <filesystem>
#include <optional>

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config when HOME is set and not
// empty; none otherwise.
std::optional<std::filesystem::path> user_config_home();
