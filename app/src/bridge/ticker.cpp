#include "bridge/ticker.h"

#include <algorithm>
#include <chrono>

#include "bridge/activities.h"
#include "bridge/asks.h"
#include "bridge/claude_process.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "bridge/terminal.h"
#include "state/config.h"
#include "state/state.h"

void ticker_pass(SharedState& shared, std::uint64_t now) {
  {
    // Sent under the lock, as events send theirs, so that lists reach the page in the order
    // they were taken (emitting only posts).
    std::lock_guard guard(shared.sessions.lock);
    if (purge_sessions(shared.sessions.value, now))
      (void)emit_sessions(shared.app, snapshot_sessions(shared.sessions.value, now));
  }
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

void run_ticker(std::shared_ptr<SharedState> shared) {
  // The steady clock: a pass comes every 60 s whatever happens to the wall clock. In between,
  // every second, the working sessions' transcripts are looked at for an interrupted turn.
  // The waits in between watch the sessions' Claude Code processes, which end their sessions
  // as they end; while a Bash ask is held, its Claude Code process is looked at four times a
  // second for the command starting (allowed in the terminal).
  using namespace std::chrono;
  ProcessWatcher watcher;
  auto next_look = steady_clock::now() + seconds(1);
  auto next_pass = steady_clock::now() + seconds(60);
  bool asks_watched = false;
  for (;;) {
    auto now = steady_clock::now();
    auto until = std::min(next_look, asks_watched ? now + milliseconds(250) : next_look);
    auto wait = duration_cast<milliseconds>(until - now).count();
    watch_claude_processes(*shared, watcher, static_cast<int>(std::max<long long>(wait, 0)));
    asks_watched = release_started_asks(*shared);
    if (steady_clock::now() < next_look) continue;
    next_look += seconds(1);
    if (next_look < steady_clock::now()) next_look = steady_clock::now() + seconds(1);
    check_interrupts(*shared);
    if (steady_clock::now() >= next_pass) {
      next_pass += seconds(60);
      ticker_pass(*shared, now_ms());
    }
  }
}
