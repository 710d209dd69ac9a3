// The settings record (kept in config.json).
#pragma once
#include <cstdint>
#include <string>

enum class MonitorChoice { Primary, Cursor };
enum class IslandStyle { Notch, Island };

// The settings the tests change through set_setting or directly, such as privacy, show_prs,
// check_usage, break_minutes and answer_keys, to make events fire.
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
  std::uint32_t break_minutes = 0;
  std::uint32_t long_tool_minutes = 10;
  std::uint64_t quiet_until = 0;
  bool answer_keys = false;
  std::string ping_url;
  std::uint32_t ping_after_minutes = 5;
  bool show_prs = false;

  // The defaulted comparison checks every field memberwise, so a new field takes part in equality
  // without any further change.
  bool operator==(const Config&) const = default;
};
