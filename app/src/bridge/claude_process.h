// The Claude Code process behind each session, traced from the client of a hook request: the
// session ends when that process does, and a held Bash ask goes once the process has started
// the asked command (the user answered in the terminal).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/hook_event.h"
#include "common/json.h"
#include "platform/processes.h"
#include "state/records/ask.h"

struct SharedState;

// Claude Code's process among the ancestors of a hook's client (the client first) and the
// start of the hook's command: the client must be one of the program's own hook commands
// (curl for events, quellstow-run for permission requests), which Claude Code runs through a
// shell; its process is the first ancestor above them that is not a shell. None for any other
// client (an ssh that forwards the port, say) or a chain that ends before it.
struct TracedHook {
  platform::ProcessStat cli;
  std::uint64_t hook_started = 0;  // the hook command's start stamp (ProcessStat::started)
};
std::optional<TracedHook> trace_hook(const std::vector<platform::ProcessStat>& ancestors);

// What a hook request tells of its client: its connection's port, and the processes its line
// handed over (kProcessesHeader: ids and start stamps only, as the request wrote them).
struct HookClient {
  std::optional<std::uint16_t> port;
  std::vector<platform::ProcessStat> handed;
};
// The text of kProcessesHeader: at most kMaxAncestors processes, each with the id, start
// stamp and name the line read; none when it isn't that.
std::vector<platform::ProcessStat> parse_handed_processes(std::string_view text);

// A hook's client traced on the trace thread: the processes above it and Claude Code's
// process among them.
struct TracedClient {
  std::vector<platform::ProcessStat> ancestors;
  std::optional<TracedHook> hook;
};
// From the processes a line handed over: each must still be the same process (start stamp)
// and the user's own, else the walk ends there; only the line's own shells below Claude Code
// may have ended (by the names the line read). Claude Code's process is the first that is not
// a shell, by the name the system gives now. Reads /proc: never on the hook server's thread.
TracedClient trace_handed_processes(const std::vector<platform::ProcessStat>& handed);
// trace_handed_processes when the client's line handed processes over; else its ancestors from
// its port (trace_client, the client first) and trace_hook.
TracedClient trace_hook_client(SharedState& shared, const std::string& session_id,
                               const HookClient& client);

// The ancestors of a hook's client (the client first; process_ancestors), from its loopback
// connection's port (the server's port is read from the settings): the descendants of the
// known Claude Code processes (the session's own first) are looked through before the rest of
// the user's processes. Empty when the client can't be found (gone already). Reads /proc:
// never on the hook server's thread.
std::vector<platform::ProcessStat> trace_client(SharedState& shared, const std::string& session_id,
                                                std::uint16_t client_port);

// Whether a child of Claude Code's process runs the watched command: it started no earlier
// than the hook, it is a shell (by its program's name) whose -c script is the command itself
// or evals exactly the command, and it is not one of the program's own hook commands.
bool runs_watched_command(const platform::ProcessStat& child, const std::vector<std::string>& args,
                          const ToolWatch& watch);
// Reads the children of the watched Claude Code process now: those that run the command
// (runs_watched_command), oldest first. Empty when the process is gone or can't be read.
std::vector<platform::ProcessStat> started_commands(const ToolWatch& watch);
// Whether one of them runs it now.
bool watched_command_started(const ToolWatch& watch);

// The ask watch for a permission request whose hook was traced: only for "Bash" with a
// non-empty text "command".
std::optional<ToolWatch> make_tool_watch(const TracedHook& hook, std::string_view tool,
                                         const json::Value& input);

// After a Bash permission request was held: traces its hook's client (quellstow-run, waiting on
// its connection) to Claude Code's process on the trace thread, off the hook server thread,
// and gives the ask its ToolWatch; the session keeps the process too. Nothing happens when the
// ask has gone by then or the trace finds nothing: the ask then goes at the tool's end.
void watch_ask_later(SharedState& shared, const std::weak_ptr<HeldRequest>& request,
                     std::uint16_t client_port);

// After an event of a session whose Claude Code process is not among the processes its line
// handed over (none known yet, say): confirms them on the trace thread and records Claude
// Code's process with the session, which starts its watch. The session is known by its
// process from its first event, however soon the line ends. Nothing without handed processes.
void record_handed_process_later(SharedState& shared, const HookEvent& event,
                                 const HookClient& client);

// Records the traced Claude Code process with the session, when the session is still there.
void record_claude_process(SharedState& shared, const std::string& session_id,
                           const platform::ProcessStat& cli);

// The sessions' Claude Code processes being watched; kept by the thread that watches them.
struct ProcessWatcher {
  struct EndWatch {
    void operator()(platform::ProcessWatch* watch) const { platform::end_process_watch(watch); }
  };
  struct Watched {
    platform::ProcessStat cli;
    std::unique_ptr<platform::ProcessWatch, EndWatch> watch;  // none: looked at on every pass
  };
  std::unordered_map<std::string, Watched> sessions;
};

// The sessions whose Claude Code process has ended, each with that process.
using EndedProcesses = std::vector<std::pair<std::string, platform::ProcessStat>>;
// What the session model does with them (end_sessions_of_ended_processes): the watch reports
// through it, so this unit needs nothing of the session model.
using EndSessions = std::function<void(SharedState&, const EndedProcesses&)>;

// One pass of the watch, at most `timeout_ms` long (negative: until a process ends or `wakeup`
// is signalled): watches the Claude Code process of every session that has one, waits for one
// of them to end, and hands the sessions whose process has ended to `end_sessions`. Without
// process watches from the system each process is looked at once a pass, and a pass lasts a
// second at most.
void watch_claude_processes(SharedState& shared, ProcessWatcher& watcher,
                            const EndSessions& end_sessions, int timeout_ms,
                            platform::ProcessWakeup* wakeup = nullptr);
