/*
 * Break reminders from a clock of continuous keyboard use. advance_break_clock restarts the
 * stretch when reminders are off or the user is idle, and fires a reminder each time another
 * break_minutes of stretch has passed, unless something holds it back. break_wait_ms works out how
 * long nothing can change. break_tick reads the settings, the idle time and what holds a reminder
 * back. It then advances the clock and computes the wait under one hold of the break_clock lock,
 * and only after that sends the reminder event. run_break_loop repeats ticks, waiting between them
 * on break_changes.
 */
#include "companions/breaks.h"

#include <chrono>
#include <mutex>
#include <algorithm>
#include <condition_variable>

#include "common/json.h"
#include "state/state.h"
#include "state/page_events.h"
#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/desktop_windows.h"
#include "platform/threads.h"

std::string write_reminder_json(const std::optional<Reminder>& reminder) {
  // With no reminder on show, the page receives a JSON null.
  if (!reminder) return "null";
  json::Value v = json::Value::object();
  v["sinceMs"] = reminder->sinceMs;
  v["atMs"] = reminder->atMs;
  return json::write(v);
}

BreakChange advance_break_clock(BreakClock& clock, std::uint64_t now, std::uint64_t idle_ms,
                                std::uint32_t break_minutes, bool held_back) {
  // An active_since of 0 means no stretch has begun, so the first tick only starts one at `now`.
  bool active = break_minutes != 0 && idle_ms < kBreakIdleLimitMs && clock.active_since != 0;
  if (!active) {
    bool was_showing = clock.reminder.has_value();
    // Starting over at every inactive tick makes the next stretch count from the last tick before
    // activity resumed.
    clock.active_since = now;
    clock.reminded_after = 0;
    clock.reminder.reset();
    return was_showing ? BreakChange::Withdrawn : BreakChange::None;
  }
  // A clock set back before the stretch's start counts as 0 elapsed rather than wrapping around.
  std::uint64_t elapsed = now >= clock.active_since ? now - clock.active_since : 0;
  // In 64 bits, so even 4,294,967,295 minutes × 60,000 doesn't overflow. With 25 minutes, the
  // first reminder is due at 1,500,000; if it fires at 1,500,400 of elapsed time, reminded_after
  // becomes 1,500,400 and the next one is due at 3,000,400.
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
  // Do-not-disturb holds reminders back until quiet_until; a value of 0 never does.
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
  // The desktop is only asked about full screen when the setting wants it.
  return hide_in_fullscreen && sources.fullscreen();
}

}  // namespace

std::optional<std::uint64_t> break_wait_ms(const BreakClock& clock, std::uint64_t now,
                                           std::uint64_t idle_ms, std::uint32_t break_minutes) {
  constexpr std::uint64_t kSecond = 1000, kLongest = 60'000;
  if (break_minutes == 0) return std::nullopt;
  // Away, or the first tick: the stretch began at this tick.
  if (idle_ms >= kBreakIdleLimitMs || clock.active_since == 0 || clock.active_since == now) return kSecond;
  std::uint64_t elapsed = now >= clock.active_since ? now - clock.active_since : 0;
  std::uint64_t due = std::uint64_t{break_minutes} * 60'000 + clock.reminded_after;
  if (elapsed >= due) return kSecond;  // due, and held back
  // The earlier check keeps idle_ms below the limit, so neither subtraction can wrap. For example,
  // at 10,000 ms into a 50-minute stretch with 290,000 ms idle, this gives min(2,990,000, 10,000,
  // 60,000) = 10,000.
  return std::min({due - elapsed, kBreakIdleLimitMs - idle_ms, kLongest});
}

std::optional<std::uint64_t> break_tick(SharedState& shared, const BreakSources& sources,
                                        std::uint64_t& previous_tick) {
  std::uint32_t break_minutes = 0;
  bool hide_in_fullscreen = false;
  {
    std::lock_guard guard(shared.config.lock);
    break_minutes = shared.config.value.break_minutes;
    hide_in_fullscreen = shared.config.value.hide_in_fullscreen;
  }
  std::uint64_t now = sources.now();
  // Off, nothing counts: the desktop isn't asked.
  std::uint64_t input_idle = break_minutes != 0 ? sources.input_idle_ms() : 0;
  // A long gap between ticks (the machine slept) counts as a pause too.
  std::uint64_t gap = now >= previous_tick ? now - previous_tick : 0;
  // After the machine sleeps for 300,000 ms with no reported input idle time, the gap alone ends
  // the stretch.
  std::uint64_t idle = std::max(gap, input_idle);
  bool held_back = break_minutes != 0 && reminder_held_back(shared, sources, hide_in_fullscreen);

  BreakChange change;
  std::optional<Reminder> reminder;
  std::optional<std::uint64_t> wait;
  {
    // The clock, its reminder copy and the wait come from one hold of the lock; events are sent
    // after it is released.
    std::lock_guard guard(shared.break_clock.lock);
    change = advance_break_clock(shared.break_clock.value, now, idle, break_minutes, held_back);
    reminder = shared.break_clock.value.reminder;
    wait = break_wait_ms(shared.break_clock.value, now, idle, break_minutes);
  }
  if (change == BreakChange::Fired) {
    (void)emit_page_event(shared.app, PageEvent::Reminder, write_reminder_json(reminder));
    if (shared.calls.play_sound) shared.calls.play_sound(Sound::Done);
  } else if (change == BreakChange::Withdrawn) {
    (void)emit_page_event(shared.app, PageEvent::Reminder, write_reminder_json(std::nullopt));
  }
  // The next tick's gap is measured from this one.
  previous_tick = now;
  return wait;
}

void run_break_loop(std::shared_ptr<SharedState> shared) {
  platform::name_this_thread("breaks");
  BreakSources sources = system_break_sources();
  // Starting from now keeps the first gap near zero, so the first tick doesn't end a stretch.
  std::uint64_t previous_tick = sources.now();
  std::optional<std::uint64_t> wait = 1000;
  // `seen` is the break_changes value last observed; each wait returns the value to compare
  // against next time.
  std::uint64_t seen = read_part(shared->break_changes);
  for (;;) {
    seen = wait_for_change(shared->break_changes, shared->break_wake, seen, wait);
    wait = break_tick(*shared, sources, previous_tick);
  }
}
