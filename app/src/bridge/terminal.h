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

#include "platform/platform.h"
#include "records/request.h"
#include "records/window.h"

struct SharedState;


// How many processes the lookup walks up from the hook's client, that one included.
inline constexpr std::size_t kMaxAncestors = 24;

// Lookups that scan /proc run on one lookup thread, never on the hook server thread. A window
// lookup keeps its hook request unanswered until it has traced the client, so a client that
// waits for its reply waits for the lookups before it too: window lookups are taken only while
// at most kMaxWaitingWindowLookups wait (else the session's next event tries again), the
// traces of held asks, whose requests wait anyway, up to kMaxWaitingLookups.
inline constexpr std::size_t kMaxWaitingWindowLookups = 1;
inline constexpr std::size_t kMaxWaitingLookups = 64;
// Runs `job` on the lookup thread (started at the first call). At most one job per key waits
// or runs at a time: false when the job was not taken (one with its key is under way,
// `max_waiting` jobs wait already, or `shared` isn't owned by a shared_ptr).
bool post_lookup(SharedState& shared, std::string key, std::move_only_function<void()> job,
                 std::size_t max_waiting = kMaxWaitingLookups);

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
