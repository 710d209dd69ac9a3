// Claude Code's settings.json: the program's hook entries.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

struct SharedState;

// The two command lines of the program's hook entries.
struct HookCommands {
  std::string event_command;   // every event but "PermissionRequest": quellstow-run --event <port>
  std::string decide_command;  // "PermissionRequest": quellstow-run --decide <port>
};
// How long Claude Code lets the permission hook run: the longest an ask can be held.
inline constexpr int kPermissionHookSeconds = 3600;

// $CLAUDE_CONFIG_DIR/settings.json when set and not empty, else $HOME/.claude/settings.json;
// none when no folder can be named. The file's existence is not tested.
std::optional<std::filesystem::path> find_claude_settings();

// Reads and parses settings.json (member order kept). A missing file is an empty object.
// Errors: "Couldn't find Claude Code's settings folder", "Couldn't read {}: {}",
// "Claude Code's settings.json isn't valid JSON ({})".
std::expected<json::Value, std::string> load_claude_settings();

// A text quoted for the POSIX shell: 'text', with each ' written as '\''.
std::string shell_quote(std::string_view text);

// The command lines for a port, the settings folder (config.json, whose token quellstow-run
// reads) and the folder of quellstow-run (empty: the bare name, found on PATH). Neither line
// holds the token.
HookCommands make_hook_commands(std::uint16_t port, const std::filesystem::path& config_dir,
                                const std::filesystem::path& program_dir);
// The same for the running program: the port from the settings (config lock only while
// copying), the settings folder of `config_path`, and the program's own folder.
HookCommands build_hook_commands(SharedState& shared);

// The editors of the settings document.
std::expected<void, std::string> install_hooks(json::Value& doc, const std::string& event_command,
                                               const std::string& decide_command);
void strip_own_hooks(json::Value& doc);
bool strip_own_entries(json::Value& group);  // true when the group stays
bool is_own_hook_command(std::string_view command);

// settings.json -> settings.json.quellstow-bak beside it.
std::filesystem::path make_backup_path(const std::filesystem::path& path);
std::expected<void, std::string> backup_claude_settings(const std::filesystem::path& path);
// Two-space indented JSON and a line feed, written to a temporary file and renamed over the
// old one (whose permissions it keeps).
std::expected<void, std::string> save_claude_settings(const std::filesystem::path& path,
                                                      const json::Value& doc);

// Connects ("on": the program's entries written anew) or disconnects ("off": the entries
// removed); backs up an existing file first. The
// error is the text for `problem`. Changes no part of `shared` but reads the settings.
std::expected<void, std::string> rewrite_hooks(SharedState& shared, bool on);

// At start: reports connected, or rewrites stale entries (an earlier release's lines); the
// events whose entries the user took out stay without them. Sets `connected` or `problem`.
void check_hooks(SharedState& shared);
