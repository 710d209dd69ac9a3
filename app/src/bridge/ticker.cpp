#include "bridge/ticker.h"

#include <chrono>
#include <thread>

#include "bridge/server.h"
#include "bridge/sessions.h"
#include "core/config.h"
#include "core/state.h"

void ticker_pass(SharedState& shared, std::uint64_t now) {
  std::optional<std::vector<Session>> sessions;
  {
    std::lock_guard guard(shared.sessions.lock);
    if (purge_sessions(shared.sessions.value, now))
      sessions = snapshot_sessions(shared.sessions.value, now);
  }
  if (sessions) (void)emit_sessions(shared.app, *sessions);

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
  for (;;) {
    // sleep_for measures on the steady clock and resumes after signals, so a pass comes
    // every 60 s whatever happens to the wall clock.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ticker_pass(*shared, now_ms());
  }
}
