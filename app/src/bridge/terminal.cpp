/*
 * Finds, checks and focuses the terminal window of each session, keeping one entry per session id
 * in shared.windows. find_session_window_later passes work first to the trace thread, which
 * gathers the ancestor processes of the hook client (else of the session's recorded Claude Code
 * process), then to the window thread, which picks a window by title and stores the entry.
 * check_session_window_later and focus_session turn an entry whose window has closed into a failed
 * or removed one, and forget_gone_windows drops entries of sessions no longer held. After a change
 * to the map, emit_windows sends the ids of the found entries. Each lock is held only while its
 * map is touched, never across platform calls or emits.
 */
#include "bridge/terminal.h"

#include <mutex>

#include "bridge/claude_process.h"
#include "bridge/lookups.h"
#include "state/state.h"
#include "state/page_events.h"
#include "platform/case_mapping.h"

namespace {

// The error texts focus_session returns: one when the window is gone, one when it exists but could
// not be raised.
constexpr std::string_view kClosed = "Its window has closed";
constexpr std::string_view kKeptBack =
    "The window manager kept it back, so it's asking for attention";

}  // namespace

std::string folder_leaf(const HookEvent& event) {
  // A path is split at '/', skipping empty and "." parts, so "/home/u/Proj/" and "/home/u/Proj/."
  // both give "proj".
  if (!event.cwd) return {};
  std::string_view path = *event.cwd;
  std::string_view last;
  std::size_t pos = 0;
  // Using <= also visits the part after the last slash; pos then steps past the end and the loop
  // stops.
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  // A bare ".." names no folder by itself, so it gives an empty leaf, as a root-only path does.
  if (last.empty() || last == "..") return {};
  return platform::lowercase(last);
}

std::optional<platform::WindowId> pick_session_window(
    const std::vector<platform::ProcessStat>& processes,
    const std::vector<platform::ClientWindow>& windows, std::string_view leaf) {
  for (const auto& process : processes) {
    // The process's first titled window, kept as its fallback when no title holds the leaf.
    std::optional<platform::WindowId> first;
    for (const auto& window : windows) {
      if (window.pid != process.pid || window.title.empty()) continue;
      if (!first) first = window.id;
      // With no leaf there is nothing to match, so the first titled window is taken at once.
      if (leaf.empty()) break;
      if (platform::lowercase(window.title).find(leaf) != std::string::npos) return window.id;
    }
    // Example: processes [shell, terminal] where only the terminal has titled windows; the shell
    // has no `first`, so the terminal's windows decide.
    if (first) return first;
  }
  return std::nullopt;
}

void find_session_window(SharedState& shared, const std::string& session_id, std::string_view leaf,
                         const std::vector<platform::ProcessStat>& ancestors, std::uint64_t entry_ms) {
  // The entry starts as a failed lookup stamped with entry_ms, so a lookup that finds nothing
  // still stores when it was tried.
  WindowEntry entry{.found = false, .window = 0, .checkedMs = entry_ms};
  if (!ancestors.empty()) {
    if (auto window = pick_session_window(ancestors, platform::list_client_windows(), leaf)) {
      entry.found = true;
      entry.window = *window;
    }
  }
  {
    std::lock_guard guard(shared.windows.lock);
    shared.windows.value[session_id] = entry;
  }
  emit_windows(shared);
}

namespace {

bool session_held(SharedState& shared, const std::string& session_id) {
  std::lock_guard guard(shared.sessions.lock);
  return shared.sessions.value.contains(session_id);
}

// The ancestors of the session's Claude Code process as traced before, while it still runs:
// its terminal is among them whatever became of the hook's client.
std::vector<platform::ProcessStat> recorded_cli_ancestors(SharedState& shared,
                                                          const std::string& session_id) {
  platform::ProcessStat cli;
  {
    std::lock_guard guard(shared.sessions.lock);
    auto it = shared.sessions.value.find(session_id);
    if (it == shared.sessions.value.end() || it->second.cliPid <= 0) return {};
    cli.pid = it->second.cliPid;
    cli.started = it->second.cliStarted;
  }
  // The pid with its start time must still name the same process; a reused pid gives no ancestors.
  if (!platform::same_process(cli)) return {};
  return platform::process_ancestors(cli.pid, kMaxAncestors);
}

}  // namespace

bool find_session_window_later(SharedState& shared, const HookEvent& event,
                               const HookClient& client, std::uint64_t entry_ms) {
  // The queued tasks hold this shared_ptr so the state outlives them; a state not owned by a
  // shared_ptr gives null here, and nothing is queued.
  auto owner = shared.weak_from_this().lock();
  if (!owner || !event.session_id) return false;
  std::string session_id(*event.session_id);
  std::string key = "window " + session_id;
  return post_trace(shared, key, [owner, key, session_id = std::move(session_id),
                                  leaf = folder_leaf(event), client, entry_ms]() mutable {
    auto traced = trace_hook_client(*owner, session_id, client);
    auto ancestors = std::move(traced.ancestors);
    std::optional<platform::ProcessStat> cli;
    // The Claude Code process is only recorded later, on the window thread, once the session is
    // known to be held.
    if (traced.hook) cli = traced.hook->cli;
    // A client gone already (its reply came first) leaves the process traced before, if any;
    // with none the next event looks again.
    if (ancestors.empty()) ancestors = recorded_cli_ancestors(*owner, session_id);
    if (ancestors.empty()) return;
    (void)post_window_lookup(*owner, std::move(key), [owner, session_id = std::move(session_id),
                                                      leaf = std::move(leaf), cli,
                                                      ancestors = std::move(ancestors), entry_ms] {
      // Only for a session the model holds (one it refused, or one not applied yet, gets no
      // entry: its next event looks again).
      if (!session_held(*owner, session_id)) return;
      if (cli) record_claude_process(*owner, session_id, *cli);
      find_session_window(*owner, session_id, leaf, ancestors, entry_ms);
    });
  });
}

bool check_session_window_later(SharedState& shared, const std::string& session_id,
                                WindowEntry entry) {
  auto owner = shared.weak_from_this().lock();
  if (!owner) return false;
  return post_window_lookup(shared, "check " + session_id, [owner, session_id, entry] {
    // A window that still exists leaves the entry as it is, with no emit.
    if (platform::is_window(entry.window)) return;
    SharedState& shared = *owner;
    {
      std::lock_guard guard(shared.windows.lock);
      auto it = shared.windows.value.find(session_id);
      // A lookup may have stored a fresh entry meanwhile; that one stays.
      if (it == shared.windows.value.end() || it->second.window != entry.window ||
          it->second.checkedMs != entry.checkedMs || !it->second.found)
        return;
      // Only the same found entry that was checked is reset; any other change made by a lookup
      // returns above.
      it->second = WindowEntry{.found = false, .window = 0, .checkedMs = 0};
    }
    emit_windows(shared);
  });
}

void forget_gone_windows(SharedState& shared) {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(shared.windows.lock);
    for (const auto& [id, entry] : shared.windows.value) ids.push_back(id);
  }
  // Returning early skips the sessions lock and the emit when there are no entries at all.
  if (ids.empty()) return;
  {
    std::lock_guard guard(shared.sessions.lock);
    // Ids still in the sessions map are kept; what remains are the entries to drop.
    std::erase_if(ids, [&](const std::string& id) { return shared.sessions.value.contains(id); });
  }
  if (ids.empty()) return;
  {
    std::lock_guard guard(shared.windows.lock);
    for (const auto& id : ids) shared.windows.value.erase(id);
  }
  emit_windows(shared);
}

std::vector<std::string> found_window_ids(SharedState& shared) {
  std::vector<std::string> ids;
  std::lock_guard guard(shared.windows.lock);
  for (const auto& [id, entry] : shared.windows.value)
    if (entry.found) ids.push_back(id);
  return ids;
}

void emit_windows(SharedState& shared) {
  (void)emit_page_event(shared.app, PageEvent::Windows, write_windows_json(found_window_ids(shared)));
}

std::expected<void, std::string> focus_session(SharedState& shared,
                                               const std::string& session_id) {
  std::optional<WindowEntry> entry;
  {
    std::lock_guard guard(shared.windows.lock);
    auto it = shared.windows.value.find(session_id);
    if (it != shared.windows.value.end()) entry = it->second;
  }
  if (entry && entry->found && platform::is_window(entry->window)) {
    // A refused raise flashes the window instead and keeps its entry, since the window still
    // exists.
    if (platform::bring_window_forward(entry->window)) return {};
    platform::flash_window(entry->window);
    return std::unexpected(std::string(kKeptBack));
  }
  {
    // A lookup may have stored a fresh entry while the window calls ran; that one stays.
    std::lock_guard guard(shared.windows.lock);
    auto it = shared.windows.value.find(session_id);
    // The entry is erased only if it is unchanged since it was read; with no entry at all nothing
    // is erased, yet `windows` is still sent and the closed error returned.
    if (it != shared.windows.value.end() && entry && it->second.found == entry->found &&
        it->second.window == entry->window && it->second.checkedMs == entry->checkedMs)
      shared.windows.value.erase(it);
  }
  emit_windows(shared);
  return std::unexpected(std::string(kClosed));
}
