#include "bridge/ticker.h"

#include <chrono>
#include <thread>

#include "bridge/server.h"
#include "bridge/sessions.h"
#include "core/config.h"
#include "core/state.h"

void ticker_pass(SharedState& shared, std::uint64_t now) {
  {
    // Sent under the lock, as events send theirs, so that lists reach the page in the order
    // they were taken (emitting only posts).
    std::lock_guard guard(shared.sessions.lock);
    if (purge_sessions(shared.sessions.value, now))
      (void)emit_sessions(shared.app, snapshot_sessions(shared.sessions.value, now));
  }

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
  auto next_pass = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    check_interrupts(*shared);
    if (std::chrono::steady_clock::now() >= next_pass) {
      next_pass += std::chrono::seconds(60);
      ticker_pass(*shared, now_ms());
    }
  }
}
