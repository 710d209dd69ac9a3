/*
 * Ends session activity in the shared state in four cases: an interrupted turn, a settled ask, a
 * stop of all live state, or an exited session process. Each entry point gathers ids or paths
 * under one lock, then re-finds the sessions by id under the sessions lock and changes them there.
 * For each changed session, written is reset, and the list is published while that lock is held.
 * Pings are woken and the published list is sent after the lock is released. The asks lock and the
 * sessions lock are never held at the same time here.
 */
#include "bridge/session_ends.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "bridge/ask_list.h"
#include "bridge/session_list.h"
#include "bridge/session_status.h"
#include "bridge/stats.h"
#include "bridge/terminal.h"
#include "state/state.h"

// Returns false without touching the session when it is not working. Otherwise it ends all
// statuses and clears the tool, then records the turn's duration, or clears it when no start time
// was kept.
bool end_interrupted_turn(Session& s, std::uint64_t now) {
  if (!s.working) return false;
  end_statuses(s, StatusEnd::All, false);
  clear_tool(s);
  if (s.turnStartedMs) s.lastTurnMs = elapsed(*s.turnStartedMs, now);
  else s.lastTurnMs.reset();
  return true;
}

void check_interrupts(SharedState& shared) {
  struct Look {
    std::string id;
    std::string path;
    std::uint64_t offset = 0;
    std::optional<TranscriptScan> scan;
  };
  // Only sessions that are working and have a transcript path are copied, so idle sessions are
  // never scanned.
  std::vector<Look> looks;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.working && s.transcriptPath) looks.push_back(Look{id, *s.transcriptPath, s.interruptScanOffset, {}});
  }
  if (looks.empty()) return;
  // The transcripts are read with the lock released: only what each gained since the last look.
  for (auto& look : looks) look.scan = scan_for_interruption(look.path, look.offset);

  ListChange list;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    std::uint64_t now = now_ms();
    for (const auto& look : looks) {
      auto it = shared.sessions.value.find(look.id);
      // An empty scan leaves the offset where it was, so the same range is read again on the next
      // call.
      if (!look.scan || it == shared.sessions.value.end()) continue;
      Session& s = it->second;
      // Use the scan only when the session still holds the transcript and place it was taken from.
      if (s.transcriptPath != look.path || s.interruptScanOffset != look.offset) continue;
      // The offset moves forward even when no interruption was found, so each call reads only
      // newly added text.
      s.interruptScanOffset = look.scan->end;
      if (look.scan->interrupted && end_interrupted_turn(s, now)) {
        s.written.reset();
        changed = true;
      }
    }
    if (changed) publish_list(shared.app, shared.sessions.value, list);
  }
  if (changed) wake_pings_for_sessions(shared);
  // Called whether or not anything changed; when publish_list was not called, list is still as it
  // was constructed.
  send_published(shared.app, list);
}

// Only sessions with no asks left are settled, so a session with an open ask keeps needsYou.
void settle_needs_you(SharedState& shared, const std::vector<std::string>& session_ids) {
  std::vector<std::string> settled;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& id : session_ids)
      if (!session_has_asks(shared.asks.value, id)) settled.push_back(id);
  }
  if (settled.empty()) return;
  ListChange list;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    std::uint64_t now = now_ms();
    for (const auto& id : settled) {
      auto it = shared.sessions.value.find(id);
      // Sessions that are gone or already clear are skipped, so a repeated id changes nothing the
      // second time.
      if (it == shared.sessions.value.end() || !it->second.needsYou) continue;
      Session& s = it->second;
      s.needsYou = false;
      // As when the first event after the user's answer arrives: the tool's clock starts again.
      if (s.tool && !s.toolStartedMs) s.toolStartedMs = now;
      s.written.reset();
      changed = true;
    }
    if (changed) publish_list(shared.app, shared.sessions.value, list);
  }
  if (changed) wake_pings_for_sessions(shared);
  send_published(shared.app, list);
}

bool end_live_state(Session& s, bool asks_held) {
  // Counts as a change if a tool, agents or tasks existed before clearing, or if end_statuses
  // reports a change.
  bool changed = s.tool || !s.agents.empty() || !s.tasks.empty();
  // A held ask is still answered through its own connection: its session keeps needing you.
  if (end_statuses(s, StatusEnd::All, asks_held)) changed = true;
  clear_tool(s);
  s.agents.clear();
  s.tasks.clear();
  return changed;
}

void end_live_states(SharedState& shared) {
  std::vector<std::string> waiting;
  {
    std::lock_guard guard(shared.asks.lock);
    // A session appears once per ask it holds; repeats only lengthen the linear search below.
    for (const auto& ask : shared.asks.value) waiting.push_back(ask.view.sessionId);
  }
  ListChange list;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (auto& [id, s] : shared.sessions.value)
      if (end_live_state(s, std::find(waiting.begin(), waiting.end(), id) != waiting.end())) {
        s.written.reset();
        changed = true;
      }
    if (changed) publish_list(shared.app, shared.sessions.value, list);
  }
  if (changed) wake_pings_for_sessions(shared);
  send_published(shared.app, list);
}

void end_sessions_of_ended_processes(
    SharedState& shared, const std::vector<std::pair<std::string, platform::ProcessStat>>& ended) {
  std::vector<std::string> removed;
  ListChange list;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, cli] : ended) {
      auto it = shared.sessions.value.find(id);
      // Only while the session still names that process: a resumed session runs in another.
      if (it == shared.sessions.value.end() || it->second.cliPid != cli.pid ||
          it->second.cliStarted != cli.started)
        continue;
      shared.sessions.value.erase(it);
      removed.push_back(id);
    }
    if (!removed.empty())
      publish_list(shared.app, shared.sessions.value, list);
  }
  if (removed.empty()) return;
  wake_pings_for_sessions(shared);
  bool released = false;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& id : removed) {
      // Each removed id gets a SessionEnd hook event, so the asks code, which takes hook events,
      // can release that session's asks and forget its allowed entries.
      HookEvent end;
      end.kind = HookEventKind::SessionEnd;
      end.session_id = id;
      if (release_asks(shared.asks.value, end)) released = true;
      forget_allowed_asks(shared.command_claims.allowed, end);
    }
  }
  // Asks are re-emitted only when at least one was released.
  if (released) emit_asks(shared);
  forget_gone_windows(shared);
  send_published(shared.app, list);
}
