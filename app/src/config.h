// The settings record and its file config.json.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "json.h"

// Only declared here, because a forward declaration is enough for save_config to take it by
// reference.
struct SharedState;

enum class MonitorChoice { Primary, Cursor };
enum class IslandStyle { Notch, Island };

// The default member initializers are the values a freshly built record has. The defaulted ==
// compares every field, so two records are equal only when all of their fields match.
struct Config {
  std::string token;
  std::uint16_t port = 47823;
  bool hide_when_idle = false;
  bool hide_in_fullscreen = true;
  bool auto_update = true;
  bool start_with_windows = false;
  MonitorChoice monitor = MonitorChoice::Primary;
  IslandStyle style = IslandStyle::Notch;
  bool exclude_from_capture = false;
  bool privacy = false;
  bool sound_done = false;
  bool sound_needs = false;
  bool check_usage = true;
  bool show_media = true;
  // Unsigned fields, so a negative value can't be stored in them.
  std::uint32_t break_minutes = 0;
  std::uint32_t long_tool_minutes = 10;
  std::uint64_t quiet_until = 0;
  bool answer_keys = false;
  std::string ping_url;
  std::uint32_t ping_after_minutes = 5;
  bool show_prs = false;

  bool operator==(const Config&) const = default;
};

// $XDG_CONFIG_HOME/com.quellstow.app (default ~/.config/com.quellstow.app); error when
// neither XDG_CONFIG_HOME nor HOME names a folder.
std::expected<std::filesystem::path, std::string> app_config_dir();

// Only a path is passed in, so the folder comes from the caller, for example app_config_dir() /
// "config.json".
Config load_config(const std::filesystem::path& path);
std::string make_token();
std::string random_hex64(std::uint8_t tag);
// Takes the whole shared state rather than a Config.
void save_config(SharedState& shared);
json::Value config_to_json(const Config& config);
// Returns the record or an error message. config_to_json converts in the other direction.
std::expected<Config, std::string> config_from_json(const json::Value& value);
