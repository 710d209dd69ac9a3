// Each session's terminal window: lookup from the hook request's client port, and focus.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

#include "bridge/claude_process.h"
#include "bridge/hook_event.h"
#include "bridge/lookups.h"
#include "platform/desktop_windows.h"
#include "platform/processes.h"
#include "platform/windows.h"
#include "state/records/window.h"

struct SharedState;


// Looks up the terminal window of the session among the hook client's ancestors (the client
// first; from process_ancestors), stores the entry with `entry_ms` as its time and emits
// `windows`. `leaf` is the session folder's (folder_leaf). Never fails, it only finds nothing.
void find_session_window(SharedState& shared, const std::string& session_id, std::string_view leaf,
                         const std::vector<platform::ProcessStat>& ancestors, std::uint64_t entry_ms);
// The same off the hook server's thread, for the session of an event (the server hands it
// over before it handles the event, while the client waits for its reply): the trace thread
// takes the processes above the client (trace_hook_client: those its line handed over, else
// traced from its port), and the session keeps the Claude Code process found on the way; then
// the window thread looks for the window, for a session the model holds. A client gone before
// it was traced (it read its reply and ended) leaves the ancestors of the session's Claude Code
// process traced before; without one nothing is stored, and the session's next event looks
// again. False when not taken.
bool find_session_window_later(SharedState& shared, const HookEvent& event,
                               const HookClient& client, std::uint64_t entry_ms);
// On the window thread: when the session's recorded window has closed, its entry becomes a
// failed lookup that is due again (checkedMs 0) and `windows` is sent. False when not taken.
bool check_session_window_later(SharedState& shared, const std::string& session_id,
                                WindowEntry entry);
// Drops the window entries of sessions that are gone, and emits `windows` when one went.
void forget_gone_windows(SharedState& shared);

// The page command: brings the session's window to the front. Errors: "Its window has
// closed" (the entry is then removed and `windows` sent), or the window manager's refusal.
std::expected<void, std::string> focus_session(SharedState& shared, const std::string& session_id);

// The session ids whose window was found, in the map's order; `emit_windows` sends them to
// the island as the event `windows` (the page command `windows` answers the same list).
std::vector<std::string> found_window_ids(SharedState& shared);
void emit_windows(SharedState& shared);

// The last component of the event's "cwd", lowercased; empty when there is none.
std::string folder_leaf(const HookEvent& event);

// The title rule: for each process in list order, its titled windows (topmost first) are
// looked at; the first whose lowercased title holds the leaf wins, else the first of them.
// A process without a titled window passes the turn to the next one.
std::optional<platform::WindowId> pick_session_window(
    const std::vector<platform::ProcessStat>& processes,
    const std::vector<platform::ClientWindow>& windows, std::string_view leaf);
