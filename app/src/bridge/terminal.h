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

#include "bridge/lookups.h"
#include "platform/desktop_windows.h"
#include "platform/processes.h"
#include "platform/windows.h"
#include "state/records/request.h"
#include "state/records/window.h"

struct SharedState;


// Looks up the terminal window of the session from the hook request's client port (the
// server's port is read from the settings), stores the entry with `entry_ms` as its time
// and emits `windows`. Never fails, it only finds nothing. Gives the client's ancestors (the
// client first; empty when it wasn't found), which lead to the Claude Code process.
std::vector<platform::ProcessStat> find_session_window(SharedState& shared,
                                                       const std::string& session_id,
                                                       const json::Value& body,
                                                       std::uint16_t client_port,
                                                       std::uint64_t entry_ms);
// The same on the lookup thread, for a session the model holds: the lookup keeps the hook's
// request, whose client it traces, and answers it (an empty 204) when done; the session keeps
// the Claude Code process found on the way. False when the lookup was not taken (post_lookup);
// the caller then answers the request.
bool find_session_window_later(SharedState& shared, const std::string& session_id,
                               const json::Value& body, std::uint16_t client_port,
                               std::uint64_t entry_ms, std::shared_ptr<HeldRequest> request);
// Drops the window entries of sessions that are gone, and emits `windows` when one went.
void forget_gone_windows(SharedState& shared);

// The page command: brings the session's window to the front. Errors: "Its window has
// closed" (the entry is then removed and `windows` sent), or the window manager's refusal.
std::expected<void, std::string> focus_session(SharedState& shared, const std::string& session_id);

// The session ids whose window was found, in the map's order; `emit_windows` sends them to
// the island as the event `windows` (the page command `windows` answers the same list).
std::vector<std::string> found_window_ids(SharedState& shared);
void emit_windows(SharedState& shared);

// The last component of the hook body's "cwd", lowercased; empty when there is none.
std::string folder_leaf(const json::Value& body);

// The title rule: for each process in list order, its titled windows (topmost first) are
// looked at; the first whose lowercased title holds the leaf wins, else the first of them.
// A process without a titled window passes the turn to the next one.
std::optional<platform::WindowId> pick_session_window(
    const std::vector<platform::ProcessStat>& processes,
    const std::vector<platform::ClientWindow>& windows, std::string_view leaf);
