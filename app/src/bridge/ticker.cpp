#include "bridge/ticker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "bridge/activities.h"
#include "bridge/asks.h"
#include "bridge/claude_process.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "bridge/terminal.h"
#include "platform/threads.h"
#include "state/config.h"
#include "state/state.h"

void ticker_pass(SharedState& shared, std::uint64_t now) {
  bool purged = false;
  {
    // Sent under the lock, as events send theirs, so that lists reach the page in the order
    // they were taken (emitting only posts).
    std::lock_guard guard(shared.sessions.lock);
    purged = purge_sessions(shared.sessions.value, now);
    if (purged) (void)emit_sessions(shared.app, snapshot_sessions(shared.sessions.value, now));
  }
  if (purged) wake_pings_for_sessions(shared);
  forget_gone_windows(shared);

  std::optional<std::vector<Activity>> activities;
  {
    std::lock_guard guard(shared.activities.lock);
    if (purge_activities(shared.activities.value, now))
      activities = snapshot_activities(shared.activities.value, now);
  }
  if (activities) (void)emit_activities(shared.app, *activities);

  // Do-not-disturb ends by itself: the setting goes back to 0, is saved and broadcast.
  bool ended = false;
  {
    std::lock_guard guard(shared.config.lock);
    std::uint64_t& quiet_until = shared.config.value.quiet_until;
    if (quiet_until != 0 && now_ms() >= quiet_until) {
      quiet_until = 0;
      ended = true;
    }
  }
  if (ended) {
    save_config(shared);
    broadcast_state(shared);
  }
}

std::int64_t ticker_wait_ms(std::int64_t now, std::int64_t next_look, std::int64_t next_pass,
                           bool turns_watched, bool asks_watched) {
  std::int64_t until = next_pass;
  if (turns_watched) until = std::min(until, next_look);
  if (asks_watched) until = std::min(until, now + 250);
  return std::max<std::int64_t>(until - now, 0);
}

namespace {

// The pass has something to look at: sessions or runs to purge, window entries to drop, or
// do-not-disturb to end.
bool pass_has_work(SharedState& shared) {
  {
    std::lock_guard guard(shared.config.lock);
    if (shared.config.value.quiet_until != 0) return true;
  }
  {
    std::lock_guard guard(shared.sessions.lock);
    if (!shared.sessions.value.empty()) return true;
  }
  {
    std::lock_guard guard(shared.activities.lock);
    if (!shared.activities.value.empty()) return true;
  }
  std::lock_guard guard(shared.windows.lock);
  return !shared.windows.value.empty();
}

// A working session with a transcript: check_interrupts has a turn to look at.
bool turns_to_watch(SharedState& shared) {
  std::lock_guard guard(shared.sessions.lock);
  return std::any_of(shared.sessions.value.begin(), shared.sessions.value.end(),
                     [](const auto& entry) { return entry.second.working && entry.second.transcriptPath; });
}

}  // namespace

void run_ticker(std::shared_ptr<SharedState> shared) {
  // The steady clock: a pass comes every 60 s whatever happens to the wall clock. In between,
  // every second while a session works, its transcript is looked at for an interrupted turn.
  // The waits in between watch the sessions' Claude Code processes, which end their sessions
  // as they end; while a Bash ask is held, its Claude Code process is looked at four times a
  // second for the command starting (allowed in the terminal). With nothing of that, the wait
  // lasts until the next pass or until an event wakes it (wake_ticker); while the pass has
  // nothing to look at either (no session, run, window entry or do-not-disturb), it has no
  // time-out: the first pass comes 60 s after something to look at came.
  using namespace std::chrono;
  platform::name_this_thread("ticker");
  ProcessWatcher watcher;
  platform::ProcessWakeup* wakeup = nullptr;
  if (auto made = platform::make_process_wakeup()) {
    wakeup = *made;
    shared->ticker_wakeup.store(wakeup);
  } else {
    std::fprintf(stderr, "quellstow: the ticker looks every second: %s\n", made.error().c_str());
  }
  auto ms = [](steady_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  auto next_look = steady_clock::now() + seconds(1);
  auto next_pass = steady_clock::now() + seconds(60);
  bool pass_armed = true;
  bool asks_watched = false;
  for (;;) {
    // Said before the state is read: a change after the read signals the wait.
    shared->ticker_waiting.store(true);
    bool turns = !wakeup || turns_to_watch(*shared);
    auto now = steady_clock::now();
    if (!wakeup || pass_has_work(*shared)) {
      if (!pass_armed) next_pass = now + seconds(60);
      pass_armed = true;
    } else {
      pass_armed = false;
    }
    auto wait = ticker_wait_ms(ms(now), ms(next_look),
                               pass_armed ? ms(next_pass) : std::numeric_limits<std::int64_t>::max(),
                               turns, asks_watched);
    int timeout = wait <= 60'000 ? static_cast<int>(wait) : pass_armed ? 60'000 : -1;
    watch_claude_processes(*shared, watcher, end_sessions_of_ended_processes, timeout, wakeup);
    shared->ticker_waiting.store(false);
    asks_watched = release_started_asks(*shared);
    now = steady_clock::now();
    if (now >= next_look) {
      next_look += seconds(1);
      if (next_look < now) next_look = now + seconds(1);
      if (turns) check_interrupts(*shared);
    }
    if (pass_armed && now >= next_pass) {
      next_pass += seconds(60);
      if (next_pass < now) next_pass = now + seconds(60);
      ticker_pass(*shared, now_ms());
    }
  }
}
