/*
 * Finds the CLI process behind each hook request and watches it. A request's client is traced in
 * one of two ways: from the processes its line handed over (parse_handed_processes, then
 * trace_handed_processes), or from its loopback port (trace_client, then trace_hook). The process
 * found is stored on the session by record_claude_process. Bash asks also get a ToolWatch, whose
 * children started_commands checks with runs_watched_command. Work that reads /proc goes through
 * post_trace, and watch_claude_processes keeps a ProcessWatcher in step with the sessions'
 * cliPid/cliStarted.
 */
#include "bridge/claude_process.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "common/shell_words.h"
#include "bridge/hooks.h"
#include "bridge/lookups.h"
#include "common/hex.h"
#include "common/proc_text.h"
#include "state/state.h"

namespace {

// The shells Claude Code runs hook commands and Bash commands with, by process or program name.
bool is_shell(std::string_view name) {
  // Names match only exactly, so callers pass a base name (program_name) or the process name.
  static constexpr std::array<std::string_view, 8> kShells = {"sh", "dash", "bash", "zsh",
                                                              "ksh", "mksh", "ash", "fish"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

// For example, "/usr/bin/zsh" gives "zsh", and a path without a slash is returned whole.
std::string_view program_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The script a shell was started with by -c: the first argument after its options, when they
// hold c. None for a shell that runs a file or reads its input.
std::optional<std::string_view> shell_script(const std::vector<std::string>& args) {
  // Set once any single-dash option cluster holds c, as in "-c" or "-lc".
  bool command = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "--" or "-" ends the options; {"bash","-c","--","ls"} yields "ls".
    if (a == "--" || a == "-") {
      if (command && i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // Long options never take a value here.
    if (a.starts_with("--")) continue;  // --login, --norc
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      if (a[0] == '-' && a.find('c') != std::string_view::npos) command = true;
      // An option cluster ending in o or O consumes the next argument:
      // {"zsh","-o","pipefail","-lc","cmd"} skips "pipefail", sets command at "-lc" and returns
      // "cmd".
      if (a.back() == 'o' || a.back() == 'O') ++i;  // -o pipefail: the option's name follows
      continue;
    }
    // Only the first non-option counts, so later arguments ($0 and the rest) never match; without
    // c it names a script file.
    if (command) return a;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TracedHook> trace_hook(const std::vector<platform::ProcessStat>& ancestors) {
  if (ancestors.empty()) return std::nullopt;
  const auto& client = ancestors.front();
  // Any other client, such as a forwarding sshd, gives none.
  if (client.name != "curl" && client.name != "quellstow-run") return std::nullopt;
  std::uint64_t started = client.started;
  std::size_t i = 1;
  // started ends as the outermost shell's start: curl 300 under sh 299 gives 299, and with no
  // shell it stays the client's own (320).
  for (; i < ancestors.size() && is_shell(ancestors[i].name); ++i) started = ancestors[i].started;
  // The chain ran out while still among shells.
  if (i >= ancestors.size()) return std::nullopt;
  return TracedHook{ancestors[i], started};
}

// Each whitespace-separated field is pid:started:hex-name, and one bad field empties the whole
// result.
std::vector<platform::ProcessStat> parse_handed_processes(std::string_view text) {
  std::vector<platform::ProcessStat> out;
  for (std::string_view field : split_fields(text)) {
    auto first = field.find(':');
    auto second = first == std::string_view::npos ? first : field.find(':', first + 1);
    platform::ProcessStat p;
    // Rejects a missing second colon, more than kMaxAncestors fields, pid 0 or 1, and non-numeric
    // parts.
    if (second == std::string_view::npos || out.size() >= kMaxAncestors ||
        !parse_whole_number(field.substr(0, first), p.pid) || p.pid <= 1 ||
        !parse_whole_number(field.substr(first + 1, second - first - 1), p.started))
      return {};
    std::string_view name = field.substr(second + 1);
    // Two hex digits make each byte of the name, so an odd length cannot be decoded.
    if (name.size() % 2) return {};
    for (std::size_t i = 0; i < name.size(); i += 2) {
      int high = hex_digit_value(name[i]), low = hex_digit_value(name[i + 1]);
      if (high < 0 || low < 0) return {};
      p.name.push_back(static_cast<char>(high * 16 + low));
    }
    out.push_back(std::move(p));
  }
  return out;
}

TracedClient trace_handed_processes(const std::vector<platform::ProcessStat>& handed) {
  TracedClient out;
  std::uint64_t hook_started = 0;
  for (const auto& named : handed) {
    // Re-read by pid and start stamp, so a reused pid does not count as the same process.
    auto now = platform::read_own_process(named.pid, named.started);
    if (!now) {
      // The line's shell ends with it; any other process must still be there.
      if (!out.hook && is_shell(named.name)) {
        hook_started = named.started;
        continue;
      }
      break;
    }
    // Each process must be the recorded parent of the one before it, else the chain is broken
    // there.
    if (!out.ancestors.empty() && out.ancestors.back().parent != now->pid) break;
    out.ancestors.push_back(*now);
    if (out.hook) continue;
    // Same rule as trace_hook: the last shell below the first non-shell gives hook_started, or
    // else the CLI's own start.
    if (is_shell(now->name)) hook_started = now->started;
    else out.hook = TracedHook{*now, hook_started ? hook_started : now->started};
  }
  return out;
}

TracedClient trace_hook_client(SharedState& shared, const std::string& session_id,
                               const HookClient& client) {
  TracedClient out;
  // The line handed over the processes above it: the client itself may have ended already.
  if (!client.handed.empty()) return trace_handed_processes(client.handed);
  if (!client.port) return out;
  out.ancestors = trace_client(shared, session_id, *client.port);
  out.hook = trace_hook(out.ancestors);
  return out;
}

bool runs_watched_command(const platform::ProcessStat& child, const std::vector<std::string>& args,
                          const ToolWatch& watch) {
  // A child older than watch.since is an earlier run of the same command.
  if (child.started < watch.since || args.size() < 2) return false;
  if (!is_shell(program_name(args.front())) && !is_shell(child.name)) return false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_own_hook_command(args[i])) return false;
  auto script = shell_script(args);
  if (!script) return false;
  // An exact script covers a typed command; otherwise one eval'd command in the wrapping script
  // must equal it exactly.
  if (*script == watch.command) return true;
  auto evals = eval_commands(*script);
  return std::find(evals.begin(), evals.end(), watch.command) != evals.end();
}

std::vector<platform::ProcessStat> started_commands(const ToolWatch& watch) {
  std::vector<platform::ProcessStat> running;
  // Checks that the pid still has the same start stamp before trusting its children.
  if (!platform::same_process(watch.cli)) return running;
  for (auto& child : platform::process_children(watch.cli.pid)) {
    // Filters by start before the costlier argument read.
    if (child.started < watch.since) continue;
    auto args = platform::process_arguments(child.pid);
    if (args && runs_watched_command(child, *args, watch)) running.push_back(std::move(child));
  }
  // Oldest first; children with equal starts keep their listed order.
  std::stable_sort(running.begin(), running.end(),
                   [](const auto& a, const auto& b) { return a.started < b.started; });
  return running;
}

bool watched_command_started(const ToolWatch& watch) { return !started_commands(watch).empty(); }

std::optional<ToolWatch> make_tool_watch(const TracedHook& hook, std::string_view tool,
                                         const json::Value& input) {
  if (tool != "Bash") return std::nullopt;
  const std::string* command = json::text_field(input, "command");
  if (!command || command->empty()) return std::nullopt;
  // since is the hook's start, so only shells started at or after the hook qualify.
  return ToolWatch{hook.cli, hook.hook_started, *command};
}

std::vector<platform::ProcessStat> trace_client(SharedState& shared, const std::string& session_id,
                                                std::uint16_t client_port) {
  std::uint16_t port = 0;
  {
    // Each lock is held just to copy its data; the /proc scan below runs without them.
    std::lock_guard guard(shared.config.lock);
    port = shared.config.value.port;
  }
  std::vector<int> near;
  {
    std::lock_guard guard(shared.sessions.lock);
    // The session's own process goes first, then the others without duplicates, as search hints
    // for tcp_client_process.
    if (auto it = shared.sessions.value.find(session_id); it != shared.sessions.value.end() && it->second.cliPid > 0)
      near.push_back(it->second.cliPid);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.cliPid > 0 && std::find(near.begin(), near.end(), s.cliPid) == near.end()) near.push_back(s.cliPid);
  }
  auto client = platform::tcp_client_process(client_port, port, near);
  if (!client) return {};
  return platform::process_ancestors(*client, kMaxAncestors);
}

void watch_ask_later(SharedState& shared, const std::weak_ptr<HeldRequest>& request,
                     std::uint16_t client_port) {
  // The lambda holds owner, so the state outlives the queued trace.
  auto owner = shared.weak_from_this().lock();
  if (!owner) return;
  auto held = request.lock();
  if (!held) return;
  // The key is built from the held request's address, so it names this one ask.
  const std::string key = fmt::format("ask {}", static_cast<const void*>(held.get()));
  (void)post_trace(*owner, key, [owner, request, client_port] {
    SharedState& shared = *owner;
    auto held = request.lock();
    if (!held) return;
    std::string session, tool;
    json::Value input;
    auto find = [&](std::vector<Ask>& asks) {
      return std::find_if(asks.begin(), asks.end(), [&](const Ask& a) { return a.request == held; });
    };
    {
      std::lock_guard guard(shared.asks.lock);
      auto it = find(shared.asks.value);
      if (it == shared.asks.value.end()) return;
      session = it->view.sessionId;
      tool = it->view.tool;
      input = it->view.input;
    }
    auto hook = trace_hook(trace_client(shared, session, client_port));
    if (!hook) return;
    record_claude_process(shared, session, hook->cli);
    auto watch = make_tool_watch(*hook, tool, input);
    if (!watch) return;
    std::lock_guard guard(shared.asks.lock);
    // The ask is looked up again because it may have been answered while tracing.
    if (auto it = find(shared.asks.value); it != shared.asks.value.end()) {
      it->watch = std::move(*watch);
      wake_ticker(shared);
    }
  });
}

void record_handed_process_later(SharedState& shared, const HookEvent& event,
                                 const HookClient& client) {
  // Needs handed processes, a session id and ids_fit.
  if (client.handed.empty() || !event.session_id || !event.ids_fit) return;
  std::string session(*event.session_id);
  {
    // Known already: the process recorded is one of those handed over (read on the hook thread
    // without touching /proc).
    std::lock_guard guard(shared.sessions.lock);
    auto it = shared.sessions.value.find(session);
    if (it == shared.sessions.value.end()) return;
    const Session& s = it->second;
    // A matching pid and start stamp means nothing new, and /proc is not touched.
    if (s.cliPid > 0 && std::any_of(client.handed.begin(), client.handed.end(), [&](const auto& p) {
          return p.pid == s.cliPid && p.started == s.cliStarted;
        }))
      return;
  }
  auto owner = shared.weak_from_this().lock();
  if (!owner) return;
  // One key per session.
  std::string key = "process " + session;
  (void)post_trace(*owner, std::move(key), [owner, session = std::move(session), client] {
    if (auto hook = trace_hook_client(*owner, session, client).hook)
      record_claude_process(*owner, session, hook->cli);
  });
}

void record_claude_process(SharedState& shared, const std::string& session_id,
                           const platform::ProcessStat& cli) {
  std::lock_guard guard(shared.sessions.lock);
  auto it = shared.sessions.value.find(session_id);
  if (it == shared.sessions.value.end()) return;
  // Overwrites any earlier process, and the ticker is woken so it sees the change.
  it->second.cliPid = cli.pid;
  it->second.cliStarted = cli.started;
  wake_ticker(shared);
}

void watch_claude_processes(SharedState& shared, ProcessWatcher& watcher,
                            const EndSessions& end_sessions, int timeout_ms,
                            platform::ProcessWakeup* wakeup) {
  std::unordered_map<std::string, platform::ProcessStat> wanted;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.cliPid > 0) wanted.emplace(id, platform::ProcessStat{s.cliPid, 0, {}, s.cliStarted});
  }
  auto& watched = watcher.sessions;
  // Drops watches whose session is gone or now names another pid or start; erasing ends the watch
  // through EndWatch.
  for (auto it = watched.begin(); it != watched.end();) {
    auto want = wanted.find(it->first);
    bool same = want != wanted.end() && want->second.pid == it->second.cli.pid &&
                want->second.started == it->second.cli.started;
    if (same) {
      ++it;
      continue;
    }
    it = watched.erase(it);
  }

  EndedProcesses ended;
  for (const auto& [id, cli] : wanted) {
    if (watched.contains(id)) continue;
    auto watch = platform::watch_process(cli);
    // A process the system cannot watch is kept with a null watch and polled, unless it is already
    // gone.
    if (watch) watched.emplace(id, ProcessWatcher::Watched{cli, {*watch, {}}});
    else if (!platform::same_process(cli)) ended.emplace_back(id, cli);
    else watched.emplace(id, ProcessWatcher::Watched{cli, nullptr});
  }
  // Processes the system can't watch are looked at once a pass, and a pass comes every second.
  bool unwatched = false;
  for (const auto& [id, w] : watched) {
    if (w.watch) continue;
    unwatched = true;
    if (!platform::same_process(w.cli)) ended.emplace_back(id, w.cli);
  }
  // Polling caps the wait at one second, including the negative (unbounded) case.
  if (unwatched && (timeout_ms < 0 || timeout_ms > 1000)) timeout_ms = 1000;

  // Does not wait when something has already ended, so it is reported at once.
  if (ended.empty()) {
    std::vector<platform::ProcessWatch*> watches;
    std::vector<std::string> ids;
    for (const auto& [id, w] : watched) {
      if (!w.watch) continue;
      watches.push_back(w.watch.get());
      ids.push_back(id);
    }
    // The returned indices refer to watches and ids, which were filled in step.
    for (std::size_t i : platform::wait_for_process_ends(watches, timeout_ms, wakeup)) {
      auto it = watched.find(ids[i]);
      if (!platform::same_process(it->second.cli)) {
        ended.emplace_back(it->first, it->second.cli);
      } else {
        // Not ended after all: the watch is opened again on the next pass.
        watched.erase(it);
      }
    }
  }
  for (const auto& [id, cli] : ended) {
    auto it = watched.find(id);
    if (it == watched.end()) continue;
    watched.erase(it);
  }
  // end_sessions is called only when some process has ended, after those sessions leave watched.
  if (!ended.empty()) end_sessions(shared, ended);
}
