// The settings record and its file config.json.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "state/records/config.h"

struct SharedState;


// $XDG_CONFIG_HOME/com.quellstow.app (default ~/.config/com.quellstow.app); error when
// neither XDG_CONFIG_HOME nor HOME names a folder.
std::expected<std::filesystem::path, std::string> app_config_dir();

// Reads config.json; never fails. A missing file gives the defaults. A file that exists but
// can't be read or isn't a valid settings record also gives the defaults, and is first moved
// aside to config.json.bad (replacing an older one) so the user's settings can be recovered.
// A file longer than kMaxConfigFileBytes (the program writes about 600) is not read whole:
// stderr says so and it is moved aside too, but the port and token that its beginning gives
// are kept (the hook lines name them) and written at once to a new config.json.
inline constexpr std::size_t kMaxConfigFileBytes = 1u << 20;
// The longest text a setting takes from set_setting: whatever it writes can be read back.
inline constexpr std::size_t kMaxSettingTextBytes = 8 * 1024;
Config load_config(const std::filesystem::path& path);

// 32 lowercase hex digits from the system's random source.
std::string make_token();
// A new token in the settings, saved (save_config): the server checks it from its next
// request on, and quellstow-run reads it from config.json at its next run.
void replace_token(SharedState& shared);

// Writes the record to `config_path` (folder 0700, file 0600, replaced atomically). A failure
// goes to `problem`: the system's text alone when the folder can't be made, else
// "Couldn't save settings: {}". Saves run one at a time; the config lock is held only to copy
// the record and the problem lock only to store a failure, never while the file is written.
void save_config(SharedState& shared);
// The same write, for a record and a path: the error is the text save_config would store.
std::expected<void, std::string> save_config_file(const std::filesystem::path& path,
                                                  const Config& config);
// The file's text: every key of kKeys, one a line, indented by two spaces, and a final line feed.
std::string write_config_text(const Config& config);

json::Value config_to_json(const Config& config);

// What a change of a key sets off once set_setting (core/settings) has saved it and sent the
// new state; the work itself is set_setting's.
enum class SettingAction {
  None,              // its readers take the new value at their next read
  PingAddress,       // the value must be a ping address; the last ping's problem is cleared,
                     // and the ping thread looks again at once
  PullRequests,      // every session's pull request looked up, or the known ones dropped
  AnswerKeys,        // the answer-key thread registers its keys again
  IslandWatchdog,    // the island watchdog looks again at once
  UsageRefresh,      // the usage limits fetched or cleared at once
  Autostart,         // the autostart entry written or removed
  CaptureExclusion,  // the island left out of screen captures, or not
  BreakClock,        // the break thread looks again at once
  Pings,             // the ping thread looks again at once
  DoNotDisturb,      // the ticker, whose pass ends it, looks again at once
  Media,             // the media thread looks again at once
};

// What the page may do with a key: see it in the state it gets, and change it with set_setting
// (only a key it sees).
struct PageAccess {
  bool sees;
  bool writes;
};

// One key of config.json as the rest of the program knows it.
struct SettingKey {
  const char* name;
  PageAccess page;
  SettingAction action;
};

// Every key of config.json, in the file's order.
// Exposed for the tests.
std::span<const SettingKey> setting_keys();
// The key named exactly `name` (case counts), or nullptr.
const SettingKey* find_setting_key(std::string_view name);
// config_to_json of the keys the page sees, in the file's order: the settings part of the
// state the page gets. A key is left out unless its row lets the page see it.
json::Value config_to_page_json(const Config& config);
// By key (object) or by position (array); unknown keys are skipped, missing keys default.
// Errors: "invalid type: {given}, expected {wanted}", "invalid value: ...", "unknown variant ...".
std::expected<Config, std::string> config_from_json(const json::Value& value);

// An earlier release's event line read its token header from this file beside config.json
// ("X-Quellstow-Token: <token>\n"). No line reads it any more: at start the file goes, and
// with it a copy of the token (an old one, once the token has been replaced).
std::filesystem::path token_header_path(const std::filesystem::path& config_dir);
// Removes that file and what a killed writer of it left; nothing when there is none.
// Error: "Couldn't remove {path}: {}".
std::expected<void, std::string> remove_token_header(const std::filesystem::path& config_dir);
