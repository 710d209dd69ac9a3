#include "bridge/terminal.h"

#include <mutex>

#include "bridge/claude_process.h"
#include "bridge/lookups.h"
#include "state/requests.h"
#include "state/state.h"
#include "state/page_events.h"
#include "platform/case_mapping.h"

namespace {

constexpr std::string_view kClosed = "Its window has closed";
constexpr std::string_view kKeptBack =
    "The window manager kept it back, so it's asking for attention";

}  // namespace

std::string folder_leaf(const json::Value& body) {
  const std::string* cwd = json::text_field(body, "cwd");
  if (!cwd) return {};
  std::string_view path = *cwd;
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return {};
  return platform::lowercase(last);
}

std::optional<platform::WindowId> pick_session_window(
    const std::vector<platform::ProcessStat>& processes,
    const std::vector<platform::ClientWindow>& windows, std::string_view leaf) {
  for (const auto& process : processes) {
    std::optional<platform::WindowId> first;
    for (const auto& window : windows) {
      if (window.pid != process.pid || window.title.empty()) continue;
      if (!first) first = window.id;
      if (leaf.empty()) break;
      if (platform::lowercase(window.title).find(leaf) != std::string::npos) return window.id;
    }
    if (first) return first;
  }
  return std::nullopt;
}

std::vector<platform::ProcessStat> find_session_window(SharedState& shared,
                                                       const std::string& session_id,
                                                       const json::Value& body,
                                                       std::uint16_t client_port,
                                                       std::uint64_t entry_ms) {
  std::uint16_t port = 0;
  {
    std::lock_guard guard(shared.config.lock);
    port = shared.config.value.port;
  }
  const std::string leaf = folder_leaf(body);

  WindowEntry entry{.found = false, .window = 0, .checkedMs = entry_ms};
  std::vector<platform::ProcessStat> processes;
  if (auto client = platform::tcp_client_process(client_port, port)) {
    processes = platform::process_ancestors(*client, kMaxAncestors);
    if (!processes.empty()) {
      if (auto window = pick_session_window(processes, platform::list_client_windows(), leaf)) {
        entry.found = true;
        entry.window = *window;
      }
    }
  }
  {
    std::lock_guard guard(shared.windows.lock);
    shared.windows.value[session_id] = entry;
  }
  emit_windows(shared);
  return processes;
}

bool find_session_window_later(SharedState& shared, const std::string& session_id,
                               const json::Value& body, std::uint16_t client_port,
                               std::uint64_t entry_ms, std::shared_ptr<HeldRequest> request) {
  auto owner = shared.weak_from_this().lock();
  if (!owner) return false;
  json::Value cwd = json::Value::object();
  if (const std::string* text = json::text_field(body, "cwd")) cwd["cwd"] = *text;
  return post_lookup(
      shared, "window " + session_id,
      [owner, session_id, cwd = std::move(cwd), client_port, entry_ms, request = std::move(request)] {
        SharedState& shared = *owner;
        bool live;
        {
          std::lock_guard guard(shared.sessions.lock);
          live = shared.sessions.value.contains(session_id);
        }
        if (live) {
          auto ancestors = find_session_window(shared, session_id, cwd, client_port, entry_ms);
          if (auto hook = trace_hook(ancestors)) record_claude_process(shared, session_id, hook->cli);
        }
        if (request) answer_request(*request, HttpReply{});
      },
      kMaxWaitingWindowLookups);
}

void forget_gone_windows(SharedState& shared) {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(shared.windows.lock);
    for (const auto& [id, entry] : shared.windows.value) ids.push_back(id);
  }
  if (ids.empty()) return;
  {
    std::lock_guard guard(shared.sessions.lock);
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
    if (platform::bring_window_forward(entry->window)) return {};
    platform::flash_window(entry->window);
    return std::unexpected(std::string(kKeptBack));
  }
  {
    // A lookup may have stored a fresh entry while the window calls ran; that one stays.
    std::lock_guard guard(shared.windows.lock);
    auto it = shared.windows.value.find(session_id);
    if (it != shared.windows.value.end() && entry && it->second.found == entry->found &&
        it->second.window == entry->window && it->second.checkedMs == entry->checkedMs)
      shared.windows.value.erase(it);
  }
  emit_windows(shared);
  return std::unexpected(std::string(kClosed));
}
