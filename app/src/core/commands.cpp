/*
 * Turns named calls from the page into handler runs. dispatch_command looks the name up in a fixed
 * table. Each row gives the command's argument rules, whether its handler runs on the calling
 * thread or in a run_async task, and the handler itself. run_call checks the JSON arguments
 * against the rules with take_args, runs the handler with the shared state and the
 * previous-foreground record, turns a thrown std::exception into an error, and answers once. Most
 * handlers copy one part of SharedState under its lock and serialise it outside the lock; the rest
 * change state or call the desktop.
 */
#include "core/commands.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/activities.h"
#include "bridge/asks.h"
#include "bridge/hooks.h"
#include "companions/breaks.h"
#include "companions/media.h"
#include "companions/ping.h"
#include "companions/prs.h"
#include "state/runtime.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "core/settings.h"
#include "state/page_events.h"
#include "state/state.h"
#include "core/tray.h"
#include "companions/updates.h"
#include "companions/usage.h"
#include "bridge/terminal.h"
#include "core/windows.h"
#include "core/wiring.h"
#include "platform/desktop.h"

namespace {

using Answer = std::expected<std::string, std::string>;

// ---- Arguments ------------------------------------------------------------------------

enum class Kind { Text, Bool, Any, Rect };

// optional means a missing key or a JSON null is accepted and stored as null.
struct ArgRule {
  std::string_view key;
  Kind kind;
  bool optional = false;
};

// The arguments of one call, taken in the order of the command's rules.
struct Args {
  // Exactly one slot per rule, in rule order, so handlers index by rule position. For example,
  // decide's detail is index 2 and holds null when it was left out.
  std::vector<json::Value> values;
  // Only set by a Rect rule. There is one field, so a command can take at most one box.
  Rect rect;

  // Only valid for a slot whose rule is Text, which take_args has already checked is a string.
  const std::string& text(std::size_t i) const { return values[i].get_ref<const std::string&>(); }
  // False for a null slot, so a missing optional giveBack reads as false.
  bool flag(std::size_t i) const { return values[i].is_boolean() && values[i].get<bool>(); }
  const json::Value& any(std::size_t i) const { return values[i]; }
};

struct Context {
  std::shared_ptr<SharedState> shared;
  // Raw pointer to the caller's record. Async tasks keep it after dispatch_command returns, so
  // that record must outlive them.
  PreviousForeground* before;
};

// The island's box: an object with numbers x, y, w and h (other keys ignored), or an array of
// exactly four numbers.
std::expected<Rect, std::string> read_rect(const json::Value& v) {
  std::array<double, 4> n{};
  // Read in this order into Rect's constructor, the same positions as the array form [x, y, w, h].
  static constexpr std::array<const char*, 4> kNames = {"x", "y", "w", "h"};
  if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(kNames[i]);
      // For example, {"x":1,"y":2,"w":3} fails with "missing field `h`".
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
      if (!it->is_number()) return std::unexpected(json::invalid_type(*it, "f64"));
      n[i] = it->get<double>();
    }
  } else if (v.is_array()) {
    // For example, [1,2,3] gives "invalid length 3, expected struct Rect with 4 elements".
    if (v.size() != 4)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Rect with 4 elements", v.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return std::unexpected(json::invalid_type(v[i], "f64"));
      n[i] = v[i].get<double>();
    }
  } else {
    return std::unexpected(json::invalid_type(v, "struct Rect"));
  }
  return Rect{n[0], n[1], n[2], n[3]};
}

// Takes the command's arguments in order; the first that can't be taken ends the call with
// "invalid args `{key}` for command `{name}`: {detail}".
std::expected<Args, std::string> take_args(std::string_view name, std::span<const ArgRule> rules,
                                           const json::Value& args) {
  Args taken;
  for (const ArgRule& arg : rules) {
    auto refuse = [&](const std::string& detail) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", arg.key, name, detail));
    };
    // Checked inside the loop, so a bytes payload is refused only by a command that has rules.
    // Commands without arguments accept it.
    if (args.is_binary())
      return refuse(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", name,
          arg.key));
    const json::Value* v = json::field(args, arg.key);
    if (arg.optional && (!v || v->is_null())) {
      taken.values.emplace_back(nullptr);
      continue;
    }
    // For example: "invalid args `nonce` for command `decide`: command decide missing required key
    // nonce".
    if (!v) return refuse(fmt::format("command {} missing required key {}", name, arg.key));
    switch (arg.kind) {
      case Kind::Text:
        if (!v->is_string()) return refuse(json::invalid_type(*v, "a string"));
        break;
      case Kind::Bool:
        if (!v->is_boolean()) return refuse(json::invalid_type(*v, "a boolean"));
        break;
      case Kind::Any:
        break;
      case Kind::Rect: {
        auto rect = read_rect(*v);
        if (!rect) return refuse(rect.error());
        taken.rect = *rect;
        break;
      }
    }
    // The raw value is stored for Rect rules as well, so slot positions still line up with the
    // rules.
    taken.values.push_back(*v);
  }
  return taken;
}

// ---- Handlers -------------------------------------------------------------------------

const std::string kNull = "null";

// Success becomes the JSON text "null", and an error passes through unchanged.
Answer null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return kNull;
}

// The copy is taken under the lock and serialised after it is released, so the lock is held only
// for the copy.
Answer cmd_snapshot(Context& c, const Args&) {
  std::vector<Session> list;
  {
    std::lock_guard guard(c.shared->sessions.lock);
    list = snapshot_sessions(c.shared->sessions.value, now_ms());
  }
  return write_sessions_json(list);
}

Answer cmd_activities(Context& c, const Args&) {
  std::vector<Activity> list;
  {
    std::lock_guard guard(c.shared->activities.lock);
    list = snapshot_activities(c.shared->activities.value, now_ms());
  }
  return write_activities_json(list);
}

Answer cmd_asks(Context& c, const Args&) {
  std::vector<AskView> views;
  {
    std::lock_guard guard(c.shared->asks.lock);
    views = clone_ask_views(c.shared->asks.value);
  }
  return write_asks_json(views);
}

Answer cmd_usage(Context& c, const Args&) { return write_usage_json(read_part(c.shared->usage)); }
Answer cmd_media(Context& c, const Args&) { return write_media_json(read_part(c.shared->media)); }
Answer cmd_stats(Context& c, const Args&) { return write_stats_json(read_part(c.shared->stats)); }
Answer cmd_state(Context& c, const Args&) { return json::write(build_ui_state(*c.shared)); }
Answer cmd_prs(Context& c, const Args&) { return write_prs_json(read_part(c.shared->prs)); }

// The stored string is returned as it is, without JSON serialisation.
Answer cmd_keys(Context& c, const Args&) { return read_part(c.shared->answer_keys); }

Answer cmd_windows(Context& c, const Args&) { return write_windows_json(found_window_ids(*c.shared)); }

Answer cmd_reminder(Context& c, const Args&) {
  std::optional<Reminder> reminder;
  {
    std::lock_guard guard(c.shared->break_clock.lock);
    reminder = c.shared->break_clock.value.reminder;
  }
  return write_reminder_json(reminder);
}

Answer cmd_decide(Context& c, const Args& a) {
  // Copied under the config lock and released before the asks lock is taken, so the two locks are
  // never held together here.
  std::string token;
  {
    std::lock_guard guard(c.shared->config.lock);
    token = c.shared->config.value.token;
  }
  std::expected<std::string, std::string> done;
  std::optional<std::string> answered;  // the session of an ask that went
  // Whether a watched command has started is read from /proc with the asks lock released (on
  // the runtime, never the main thread); under the lock the answer uses only what that look
  // saw, and looks again only when the ask changed in between.
  for (bool decided = false; !decided;) {
    CommandLook look = look_at_command(*c.shared, a.text(0));
    std::lock_guard guard(c.shared->asks.lock);
    auto& asks = c.shared->asks.value;
    // When the ask changed since the look, continue ends this pass, releasing the lock, and the
    // loop looks again.
    if (!look_is_current(asks, a.text(0), look)) continue;
    // A shorter list after the decision is how an answered ask is detected.
    std::size_t before = asks.size();
    auto it = std::find_if(asks.begin(), asks.end(), [&](const Ask& ask) { return ask.view.nonce == a.text(0); });
    std::optional<std::string> session;
    if (it != asks.end()) session = it->view.sessionId;
    done = decide_with_look(asks, c.shared->command_claims, token, a.text(0), a.text(1), a.any(2), look);
    // The session is kept only when an ask was actually removed.
    if (asks.size() < before) answered = std::move(session);
    decided = true;
  }
  // Also after a failure: the page gets the list as it stands.
  emit_asks(*c.shared);
  // The decision is Claude Code's answer: the session waits for the user no more.
  if (answered) settle_needs_you(*c.shared, {*answered});
  if (!done) return null_or(std::unexpected(done.error()));
  return null_or({});
}

// An address the browser may open: http or https, no white space anywhere.
bool is_web_address(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && !has_white_space(url);
}

Answer cmd_open_pr(Context& c, const Args& a) {
  std::string url;
  {
    std::lock_guard guard(c.shared->prs.lock);
    // The pull-request map is keyed by session id, the command's "id" argument.
    auto it = c.shared->prs.value.find(a.text(0));
    if (it == c.shared->prs.value.end())
      return std::unexpected("No pull request for that session");
    // Copied so the browser is opened without the lock held.
    url = it->second.url;
  }
  if (!is_web_address(url)) return std::unexpected("Not a web address");
  return null_or(platform::open_uri(url));
}

// Opens a local path with the desktop's default handler once it is known to be there: a
// folder for open_folder, Claude Code's settings file for open_claude_settings.
std::expected<void, std::string> open_local(const std::string& path, bool folder_only) {
  auto gone = [&] { return std::unexpected(fmt::format("{} isn't there any more", path)); };
  // Only absolute paths, and no NUL that would cut the path short on its way to the system.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return gone();
  std::error_code ec;
  // status follows links, so a link to a folder counts as a folder.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return gone();
  if (folder_only && !std::filesystem::is_directory(status)) return gone();
  return platform::open_path(path);
}

Answer cmd_open_folder(Context&, const Args& a) { return null_or(open_local(a.text(0), true)); }

Answer cmd_open_claude_settings(Context&, const Args&) {
  auto settings = find_claude_settings();
  if (!settings) return std::unexpected("Couldn't find Claude Code's settings folder");
  return null_or(open_local(settings->string(), false));
}

Answer cmd_copy_text(Context&, const Args& a) {
  return null_or(platform::copy_to_clipboard(a.text(0)));
}

Answer cmd_set_typing(Context& c, const Args& a) {
  // Passes the shared previous-foreground record; a missing giveBack arrives as false.
  set_typing(c.shared->app, *c.before, a.flag(0), a.flag(1));
  return kNull;
}

Answer cmd_set_setting(Context& c, const Args& a) {
  return null_or(set_setting(c.shared, a.text(0), a.any(1)));
}

Answer cmd_set_hit_rect(Context& c, const Args& a) {
  {
    std::lock_guard guard(c.shared->hit_rect.lock);
    // The box take_args read for the Rect rule.
    c.shared->hit_rect.value = a.rect;
  }
  // Woken after the new box is stored, so the watchdog sees it.
  wake_island_watchdog(*c.shared);
  return kNull;
}

Answer cmd_set_connected(Context& c, const Args& a) {
  set_connected(*c.shared, a.flag(0));  // a failure shows as `problem` in the state
  return kNull;
}

Answer cmd_check_updates(Context& c, const Args&) {
  check_or_install(c.shared);
  return kNull;
}

Answer cmd_focus_session(Context& c, const Args& a) {
  return null_or(focus_session(*c.shared, a.text(0)));
}
Answer cmd_ping_test(Context& c, const Args&) { return null_or(ping_test(*c.shared)); }
Answer cmd_media_control(Context&, const Args& a) { return null_or(media_control(a.text(0))); }

// ---- The table ------------------------------------------------------------------------

enum class RunsOn { Main, Async };

// runs_on picks between calling run directly and calling it from a run_async task.
struct Command {
  std::string_view name;
  std::vector<ArgRule> args;
  RunsOn runs_on;
  Answer (*run)(Context&, const Args&);
};

// Built once on first use. dispatch_command keeps the last row whose name matches.
const std::vector<Command>& commands() {
  using enum Kind;
  static const std::vector<Command> table = {
      {"snapshot", {}, RunsOn::Main, cmd_snapshot},
      {"activities", {}, RunsOn::Main, cmd_activities},
      {"asks", {}, RunsOn::Main, cmd_asks},
      {"usage", {}, RunsOn::Main, cmd_usage},
      {"media", {}, RunsOn::Main, cmd_media},
      {"stats", {}, RunsOn::Main, cmd_stats},
      {"state", {}, RunsOn::Main, cmd_state},
      {"windows", {}, RunsOn::Main, cmd_windows},
      {"keys", {}, RunsOn::Main, cmd_keys},
      {"prs", {}, RunsOn::Main, cmd_prs},
      {"reminder", {}, RunsOn::Main, cmd_reminder},
      {"decide", {{"nonce", Text}, {"choice", Text}, {"detail", Any, true}}, RunsOn::Async, cmd_decide},
      {"open_pr", {{"id", Text}}, RunsOn::Main, cmd_open_pr},
      {"focus_session", {{"id", Text}}, RunsOn::Async, cmd_focus_session},
      {"ping_test", {}, RunsOn::Async, cmd_ping_test},
      {"media_control", {{"action", Text}}, RunsOn::Async, cmd_media_control},
      {"copy_text", {{"text", Text}}, RunsOn::Main, cmd_copy_text},
      {"set_typing", {{"on", Bool}, {"giveBack", Bool, true}}, RunsOn::Main, cmd_set_typing},
      {"set_setting", {{"key", Text}, {"value", Any}}, RunsOn::Main, cmd_set_setting},
      {"set_hit_rect", {{"rect", Rect}}, RunsOn::Main, cmd_set_hit_rect},
      {"set_connected", {{"on", Bool}}, RunsOn::Main, cmd_set_connected},
      {"check_updates", {}, RunsOn::Main, cmd_check_updates},
      {"open_folder", {{"path", Text}}, RunsOn::Main, cmd_open_folder},
      {"open_claude_settings", {}, RunsOn::Main, cmd_open_claude_settings},
  };
  return table;
}

// Takes the arguments, runs the handler and answers exactly once.
void run_call(const Command& command, Context& context, CommandCall& call) {
  Answer answer;
  try {
    auto args = take_args(command.name, command.args, call.args);
    // A handler only runs once all of its rules have been met.
    answer = args ? command.run(context, *args) : Answer(std::unexpected(args.error()));
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string(e.what()));
  }
  call.respond(std::move(answer));
}

}  // namespace

// Returns false only for an unknown name, without answering; the caller answers then.
bool dispatch_command(const std::shared_ptr<SharedState>& shared, PreviousForeground& before,
                      CommandCall call) {
  const Command* command = nullptr;
  for (const auto& c : commands())
    if (c.name == call.name) command = &c;
  if (!command) return false;
  if (command->runs_on == RunsOn::Async) {
    // Nobody waits for the task or cancels it; it answers through the call's responder.
    run_async([command, shared, before = &before, call = std::move(call)]() mutable {
      Context context{shared, before};
      run_call(*command, context, call);
    });
    return true;
  }
  // Main rows run and answer before dispatch_command returns.
  Context context{shared, &before};
  run_call(*command, context, call);
  return true;
}
