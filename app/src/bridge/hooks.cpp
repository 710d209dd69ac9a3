#include "bridge/hooks.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "state/config.h"
#include "common/files.h"
#include "common/sign.h"
#include "bridge/hook_event.h"
#include "common/text.h"
#include "platform/install.h"
#include "state/state.h"

namespace {

constexpr std::string_view kNoFolder = "Couldn't find Claude Code's settings folder";

// A path as text the way it is shown and written into the file: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (is_valid_utf8(raw)) return raw;
  auto back = json::read(json::write(json::Value(raw)));  // the writer replaces bad bytes
  return back && back->is_string() ? back->get<std::string>() : std::string();
}

// Whether Claude Code runs the event's entry in the background. It waits for the permission
// line's answer, and for the Stop line too: a headless session (`claude -p`) ends its
// background hooks when its turn ends (SIGTERM, SIGKILL about a second later), and on a busy
// machine the Stop's curl was ended before it had connected, losing the turn's end, its tokens
// and its stats. The Stop line is waited for (curl's -m bounds it); Claude Code sends
// SessionEnd only after it, so the two also arrive in order.
bool runs_in_background(HookEventKind event) { return hook_event_row(event).async; }

json::Value event_group(HookEventKind event, const HookCommands& commands) {
  json::Value entry = json::Value::object();
  entry["type"] = "command";
  if (event == HookEventKind::PermissionRequest) {
    entry["command"] = commands.decide_command;
    entry["timeout"] = kPermissionHookSeconds;
  } else {
    if (runs_in_background(event)) entry["async"] = true;
    entry["command"] = commands.event_command;
  }
  json::Value group = json::Value::object();
  group["hooks"] = json::Value::array({entry});
  return group;
}

// Removes `key` from an object by moving its last member into the freed place, the way the
// settings file has always been rewritten (every other member keeps its place).
void swap_remove(json::Value& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (std::next(it) == object.end()) {
    object.erase(it);
    return;
  }
  json::Value rebuilt = json::Value::object();
  auto last = std::prev(object.end());
  for (auto m = object.begin(); m != last; ++m) {
    if (m.key() == key)
      rebuilt[last.key()] = std::move(last.value());
    else
      rebuilt[m.key()] = std::move(m.value());
  }
  object = std::move(rebuilt);
}

// Calls `visit` with each hook entry of an event's groups.
template <class Visit>
void for_each_entry(const json::Value& groups, Visit visit) {
  if (!groups.is_array()) return;
  for (const auto& group : groups) {
    const json::Value* entries = json::field(group, "hooks");
    if (!entries || !entries->is_array()) continue;
    for (const auto& entry : *entries) visit(entry);
  }
}

std::vector<std::string> collect_commands(const json::Value& doc) {
  std::vector<std::string> out;
  const json::Value* hooks = json::field(doc, "hooks");
  if (!hooks || !hooks->is_object()) return out;
  for (const auto& groups : *hooks)
    for_each_entry(groups, [&](const json::Value& entry) {
      if (const std::string* command = json::text_field(entry, "command")) out.push_back(*command);
    });
  return out;
}

// False when an entry of the program under an installed event runs in the background where
// this release's doesn't, or the other way round (an earlier release's Stop entry ran in the
// background): such a file is rewritten at start. An event without an entry of the program
// counts for nothing: the user may have taken it out, and it stays out.
bool runs_as_written(const json::Value& doc) {
  const json::Value* hooks = json::field(doc, "hooks");
  if (!hooks || !hooks->is_object()) return true;
  bool as_written = true;
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
    const json::Value* groups = json::field(*hooks, kHookEventNames[i]);
    if (!groups) continue;
    const bool background = runs_in_background(static_cast<HookEventKind>(i));
    for_each_entry(*groups, [&](const json::Value& entry) {
      const std::string* command = json::text_field(entry, "command");
      if (!command || !is_own_hook_command(*command)) return;
      const json::Value* async = json::field(entry, "async");
      if ((async && async->is_boolean() && async->get<bool>()) != background) as_written = false;
    });
  }
  return as_written;
}

// The program's settings folder: where config.json lies, by the same rule as set-up when the
// record names no file.
std::filesystem::path settings_folder(const SharedState& shared) {
  if (!shared.config_path.empty()) return shared.config_path.parent_path();
  return app_config_dir().value_or(std::filesystem::path());
}

}  // namespace

std::optional<std::filesystem::path> find_claude_settings() {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  if (dir && *dir) return std::filesystem::path(dir) / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".claude" / "settings.json";
  return std::nullopt;
}

std::expected<json::Value, std::string> load_claude_settings() {
  auto path = find_claude_settings();
  if (!path) return std::unexpected(std::string(kNoFolder));
  auto bytes = read_file_bytes(*path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return json::Value::object();
    return std::unexpected(
        fmt::format("Couldn't read {}: {}", path_text(*path), os_error_text(bytes.error())));
  }
  if (!is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("Couldn't read {}: stream did not contain valid UTF-8",
                                       path_text(*path)));
  auto doc = json::read(*bytes);
  if (!doc)
    return std::unexpected(fmt::format("Claude Code's settings.json isn't valid JSON ({})", doc.error()));
  return std::move(*doc);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

HookCommands make_hook_commands(std::uint16_t port, const std::filesystem::path& config_dir,
                                const std::filesystem::path& program_dir) {
  auto wrapper = program_dir.empty() ? std::filesystem::path("quellstow-run")
                                     : program_dir / "quellstow-run";
  // Both lines run quellstow-run, which sends nothing to a listener of another user. The
  // settings folder goes on them by absolute path: Claude Code may run with another
  // XDG_CONFIG_HOME or HOME than this program. The event line ends in `|| true`: a program
  // that can't start (removed, say) still fails no hook.
  const std::string program = shell_quote(path_text(wrapper));
  const std::string folder = shell_quote(path_text(config_dir));
  HookCommands commands;
  commands.event_command = fmt::format("{} {} {} {} {} || true", program, kEventFlag, port,
                                       kSettingsDirFlag, folder);
  commands.decide_command =
      fmt::format("{} --decide {} {} {}", program, port, kSettingsDirFlag, folder);
  return commands;
}

HookCommands build_hook_commands(SharedState& shared) {
  std::uint16_t port;
  {
    std::lock_guard guard(shared.config.lock);
    port = shared.config.value.port;
  }
  std::filesystem::path program_dir;
  // Through the install's "current" link when installed: the hook lines outlive an update.
  if (auto exe = platform::stable_program_path())
    program_dir = std::filesystem::path(*exe).parent_path();
  return make_hook_commands(port, settings_folder(shared), program_dir);
}

bool is_own_hook_command(std::string_view command) {
  // Earlier releases' event lines (curl with the token header, or its file) count too, so
  // that they are rewritten at start.
  auto has = [&](std::string_view part) { return command.find(part) != std::string_view::npos; };
  return has("X-Quellstow-Token") ||
         (has("quellstow-run") && (has("--decide") || has(kEventFlag)));
}

bool strip_own_entries(json::Value& group) {
  if (!group.is_object()) return true;
  auto it = group.find("hooks");
  if (it == group.end() || !it->is_array() || it->empty()) return true;
  json::Value kept = json::Value::array();
  for (auto& entry : *it) {
    const std::string* command = json::text_field(entry, "command");
    if (command && is_own_hook_command(*command)) continue;
    kept.push_back(std::move(entry));
  }
  *it = std::move(kept);
  return !it->empty();
}

void strip_own_hooks(json::Value& doc) {
  if (!doc.is_object()) return;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return;
  std::vector<std::string> emptied;
  for (auto member = hooks->begin(); member != hooks->end(); ++member) {
    auto& groups = member.value();
    if (!groups.is_array()) continue;
    if (!groups.empty()) {
      json::Value kept = json::Value::array();
      for (auto& group : groups)
        if (strip_own_entries(group)) kept.push_back(std::move(group));
      groups = std::move(kept);
    }
    if (groups.empty()) emptied.push_back(member.key());
  }
  for (const auto& key : emptied) hooks->erase(key);
  if (hooks->empty()) swap_remove(doc, "hooks");
}

std::expected<void, std::string> install_hooks(json::Value& doc, const std::string& event_command,
                                               const std::string& decide_command) {
  strip_own_hooks(doc);
  if (!doc.is_object()) return std::unexpected("settings.json isn't a JSON object");
  if (!doc.contains("hooks")) doc["hooks"] = json::Value::object();
  auto& hooks = doc["hooks"];
  if (!hooks.is_object()) return std::unexpected("\"hooks\" in settings.json isn't an object");
  const HookCommands commands{event_command, decide_command};
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
    const std::string event(kHookEventNames[i]);
    if (!hooks.contains(event)) hooks[event] = json::Value::array();
    auto& groups = hooks[event];
    if (!groups.is_array())
      return std::unexpected(fmt::format("\"hooks.{}\" in settings.json isn't a list", event));
    groups.push_back(event_group(static_cast<HookEventKind>(i), commands));
  }
  return {};
}

std::filesystem::path make_backup_path(const std::filesystem::path& path) {
  auto backup = path;
  backup.replace_extension("json.quellstow-bak");
  return backup;
}

std::expected<void, std::string> backup_claude_settings(const std::filesystem::path& path) {
  if (auto mode = file_mode(path)) {
    auto bytes = read_file_bytes(path);
    if (!bytes)
      return std::unexpected("Couldn't back up settings.json: " + os_error_text(bytes.error()));
    if (auto copied = write_file_atomic(make_backup_path(path), *bytes, *mode);
        !copied)
      return std::unexpected("Couldn't back up settings.json: " + copied.error());
    return {};
  }
  auto dir = path.parent_path();
  if (dir.empty()) return {};
  if (auto made = create_dirs(dir, 0700); !made)
    return std::unexpected(fmt::format("Couldn't create {}: {}", path_text(dir), made.error()));
  return {};
}

std::expected<void, std::string> save_claude_settings(const std::filesystem::path& path,
                                                      const json::Value& doc) {
  unsigned mode = file_mode(path).value_or(0600);
  if (auto written = write_file_atomic(path, json::write_pretty(doc) + "\n", mode); !written)
    return std::unexpected(fmt::format("Couldn't write {}: {}", path_text(path), written.error()));
  return {};
}

std::expected<void, std::string> rewrite_hooks(SharedState& shared, bool on) {
  auto path = find_claude_settings();
  if (!path) return std::unexpected(std::string(kNoFolder));
  auto doc = load_claude_settings();
  if (!doc) return std::unexpected(doc.error());
  if (on) {
    auto commands = build_hook_commands(shared);
    if (auto installed = install_hooks(*doc, commands.event_command, commands.decide_command);
        !installed)
      return installed;
  } else {
    strip_own_hooks(*doc);
  }
  if (auto backed_up = backup_claude_settings(*path); !backed_up) return backed_up;
  return save_claude_settings(*path, *doc);
}

void check_hooks(SharedState& shared) {
  auto set_problem = [&](std::string text) {
    std::lock_guard guard(shared.problem.lock);
    shared.problem.value = std::move(text);
  };
  auto note_connected = [&](bool value) {
    std::lock_guard guard(shared.connected.lock);
    shared.connected.value = value;
  };
  auto commands = build_hook_commands(shared);
  auto doc = load_claude_settings();
  if (!doc) {
    set_problem(doc.error());
    return;
  }
  auto found = collect_commands(*doc);
  bool any_own = false, has_event = false, has_decide = false;
  for (const auto& command : found) {
    any_own = any_own || is_own_hook_command(command);
    has_event = has_event || command == commands.event_command;
    has_decide = has_decide || command == commands.decide_command;
  }
  if (!any_own) {
    note_connected(false);
    return;
  }
  if (has_event && has_decide && runs_as_written(*doc)) {
    note_connected(true);
    return;
  }
  if (auto rewritten = rewrite_hooks(shared, true); !rewritten) {
    set_problem(rewritten.error());
    return;
  }
  note_connected(true);
}
