// The routes: what /hook, /activity and /decide do with a request that passed its checks. On
// the hook thread, the session model's one writer.
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bridge/activities.h"
#include "bridge/asks.h"
#include "bridge/claude_process.h"
#include "bridge/hook_event.h"
#include "bridge/lookups.h"
#include "bridge/server_parts.h"
#include "bridge/sessions.h"
#include "bridge/terminal.h"
#include "state/state.h"

namespace hook_server {
namespace {

constexpr std::uint64_t kWindowRetryMs = 60'000;

// Before the event is handled, for a session the model would hold: its terminal window is
// looked up (a new entry, SessionStart, a failed lookup 60 s old), its client traced while it
// still waits for this reply, or its recorded window checked; both off the hook thread, and
// the reply never waits for them.
void look_for_window(SharedState& shared, const HookEvent& event, const HookClient& client) {
  if (!event.session_id || !event.ids_fit || (!client.port && client.handed.empty()) ||
      event.kind == HookEventKind::SessionEnd)
    return;
  const std::string session(*event.session_id);
  std::uint64_t now = now_ms();
  std::optional<WindowEntry> entry;
  {
    std::lock_guard guard(shared.windows.lock);
    auto it = shared.windows.value.find(session);
    if (it != shared.windows.value.end()) entry = it->second;
  }
  bool look = event.kind == HookEventKind::SessionStart || !entry;
  if (!look && !entry->found) {
    std::uint64_t age = now > entry->checkedMs ? now - entry->checkedMs : 0;
    look = age >= kWindowRetryMs;
  }
  if (look) (void)find_session_window_later(shared, event, client, now);
  else if (entry->found) (void)check_session_window_later(shared, session, *entry);
}

void capture_payload(Capture& capture, const json::Value& body) {
  ++capture.count;
  std::string event = "Unknown";
  if (const std::string* name = json::text_field(body, "hook_event_name");
      name && !name->empty() &&
      std::all_of(name->begin(), name->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }))
    event = *name;
  auto path = *capture.dir / fmt::format("{:02}-{}.json", capture.count, event);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::write_pretty(body) << '\n';
}

}  // namespace

std::optional<HttpReply> route(SharedState& shared, Capture& capture, Endpoint endpoint,
                               Checked& checked, std::shared_ptr<HeldRequest> held,
                               const HookClient& client) {
  switch (endpoint) {
    case Endpoint::Hook: {
      if (capture.dir) capture_payload(capture, checked.body);
      const HookEvent event = decode_hook_event(checked.body);
      look_for_window(shared, event, client);
      handle_hook_event(shared, event);
      // The session knows its Claude Code process from the line's own word, whatever the line
      // does once answered.
      if (event.kind != HookEventKind::SessionEnd) record_handed_process_later(shared, event, client);
      return HttpReply{};
    }
    case Endpoint::Activity:
      handle_activity(shared, checked.body);
      return HttpReply{};
    case Endpoint::Decide: {
      const HookEvent event = decode_hook_event(checked.body);
      handle_hook_event(shared, event);
      std::weak_ptr<HeldRequest> ask = held;
      hold_ask(shared, std::move(held), std::move(checked.nonce), event);
      // A Bash ask that the user allows in the terminal goes once the command starts.
      if (client.port && event.tool_name == "Bash") watch_ask_later(shared, ask, *client.port);
      return std::nullopt;
    }
  }
  return HttpReply{};
}

// The client of a held request went away: its ask goes, and the island hears of it.
void release_gone(SharedState& shared) {
  std::vector<std::string> sessions;
  {
    std::lock_guard guard(shared.asks.lock);
    sessions = drop_gone_asks(shared.asks.value);
  }
  if (sessions.empty()) return;
  emit_asks(shared);
  // Claude Code no longer waits for this answer (it ended, or the user answered in the
  // terminal): the session needs the user no more unless another ask of it is held.
  settle_needs_you(shared, sessions);
}
}  // namespace hook_server
