#include "companions/breaks.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "state/state.h"
#include "state/page_events.h"
#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/desktop_windows.h"

std::string write_reminder_json(const std::optional<Reminder>& reminder) {
  if (!reminder) return "null";
  json::Value v = json::Value::object();
  v["sinceMs"] = reminder->sinceMs;
  v["atMs"] = reminder->atMs;
  return json::write(v);
}

BreakChange advance_break_clock(BreakClock& clock, std::uint64_t now, std::uint64_t idle_ms,
                                std::uint32_t break_minutes, bool held_back) {
  bool active = break_minutes != 0 && idle_ms < kBreakIdleLimitMs && clock.active_since != 0;
  if (!active) {
    bool was_showing = clock.reminder.has_value();
    clock.active_since = now;
    clock.reminded_after = 0;
    clock.reminder.reset();
    return was_showing ? BreakChange::Withdrawn : BreakChange::None;
  }
  std::uint64_t elapsed = now >= clock.active_since ? now - clock.active_since : 0;
  std::uint64_t due = std::uint64_t{break_minutes} * 60'000 + clock.reminded_after;
  if (held_back || elapsed < due) return BreakChange::None;
  clock.reminded_after = elapsed;
  clock.reminder = Reminder{clock.active_since, now};
  return BreakChange::Fired;
}

BreakSources system_break_sources() {
  return {now_ms, platform::input_idle_ms, platform::active_window_fullscreen};
}

namespace {

// Do-not-disturb, a session that needs the user, a waiting ask, or (when the setting asks)
// a full-screen program: a due reminder waits for all of them to clear.
bool reminder_held_back(SharedState& shared, const BreakSources& sources, bool hide_in_fullscreen) {
  std::uint64_t t = sources.now();
  std::uint64_t quiet_until = 0;
  {
    std::lock_guard guard(shared.config.lock);
    quiet_until = shared.config.value.quiet_until;
  }
  if (t < quiet_until) return true;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, session] : shared.sessions.value)
      if (session.needsYou) return true;
  }
  {
    std::lock_guard guard(shared.asks.lock);
    if (!shared.asks.value.empty()) return true;
  }
  return hide_in_fullscreen && sources.fullscreen();
}

}  // namespace

void break_tick(SharedState& shared, const BreakSources& sources, std::uint64_t& previous_tick) {
  std::uint32_t break_minutes = 0;
  bool hide_in_fullscreen = false;
  {
    std::lock_guard guard(shared.config.lock);
    break_minutes = shared.config.value.break_minutes;
    hide_in_fullscreen = shared.config.value.hide_in_fullscreen;
  }
  std::uint64_t now = sources.now();
  std::uint64_t input_idle = sources.input_idle_ms();
  // A long gap between ticks (the machine slept) counts as a pause too.
  std::uint64_t gap = now >= previous_tick ? now - previous_tick : 0;
  std::uint64_t idle = std::max(gap, input_idle);
  bool held_back = break_minutes != 0 && reminder_held_back(shared, sources, hide_in_fullscreen);

  BreakChange change;
  std::optional<Reminder> reminder;
  {
    std::lock_guard guard(shared.break_clock.lock);
    change = advance_break_clock(shared.break_clock.value, now, idle, break_minutes, held_back);
    reminder = shared.break_clock.value.reminder;
  }
  if (change == BreakChange::Fired) {
    (void)emit_page_event(shared.app, PageEvent::Reminder, write_reminder_json(reminder));
    if (shared.calls.play_sound) shared.calls.play_sound(Sound::Done);
  } else if (change == BreakChange::Withdrawn) {
    (void)emit_page_event(shared.app, PageEvent::Reminder, write_reminder_json(std::nullopt));
  }
  previous_tick = now;
}

void run_break_loop(std::shared_ptr<SharedState> shared) {
  BreakSources sources = system_break_sources();
  std::uint64_t previous_tick = sources.now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    break_tick(*shared, sources, previous_tick);
  }
}
