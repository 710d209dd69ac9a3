/*
 * Process-wide helpers around SharedState: a fatal exit, starting workers, waking the background
 * threads, and local clock arithmetic. The threads that sleep on a count of changes rely on
 * count_change and wait_for_change together. The first bumps the count under its lock and then
 * notifies. The second waits until the count differs from the value the caller last saw. Because
 * it compares counts rather than waiting for a notification alone, a change made before the thread
 * began to wait is not lost.
 */
#include "state/state.h"

#include <cstdio>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/threads.h"

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

bool spawn_worker(std::function<void()> body, std::string_view what) {
  if (platform::spawn_thread(std::move(body), 2 * 1024 * 1024)) return true;
  std::fprintf(stderr, "Quellstow couldn't start %.*s; skipped it\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  return false;
}

void wake_island_watchdog(SharedState& shared) {
  if (platform::Wakeup* wakeup = shared.island_wakeup.load()) platform::signal_wakeup(wakeup);
}

void wake_ticker(SharedState& shared) {
  if (!shared.ticker_waiting.exchange(false)) return;  // awake: it reads the state before waiting
  if (platform::ProcessWakeup* wakeup = shared.ticker_wakeup.load())
    platform::signal_process_wakeup(wakeup);
}

namespace {

// Counts a change that a thread waits to see move, and wakes it.
void count_change(Guarded<std::uint64_t>& changes, std::condition_variable& wake) {
  {
    // The count is raised under the lock the waiter checks it with, so a waiter can't test the old
    // value and then sleep through this change.
    std::lock_guard guard(changes.lock);
    ++changes.value;
  }
  wake.notify_all();
}

}  // namespace

std::uint64_t wait_for_change(Guarded<std::uint64_t>& changes, std::condition_variable& wake,
                              std::uint64_t seen, std::optional<std::uint64_t> wait_ms) {
  std::unique_lock lock(changes.lock);
  // The predicate also covers spurious wake-ups: the wait ends only when the count has moved away
  // from `seen` (or the time runs out).
  auto changed = [&] { return changes.value != seen; };
  if (wait_ms)
    wake.wait_for(lock, std::chrono::milliseconds(*wait_ms), changed);
  else
    wake.wait(lock, changed);
  return changes.value;
}

void wake_break_clock(SharedState& shared) { count_change(shared.break_changes, shared.break_wake); }

void wake_pings(SharedState& shared) { count_change(shared.ping_changes, shared.ping_wake); }

void wake_pings_for_sessions(SharedState& shared) {
  if (shared.ping_follows_sessions.load()) wake_pings(shared);
}

void wake_media(SharedState& shared) { count_change(shared.media_changes, shared.media_wake); }

void broadcast_state(SharedState& shared) {
  if (shared.calls.broadcast) shared.calls.broadcast();
}

std::int64_t offset_between_clocks(int local_hour, int local_minute, int utc_hour,
                                   int utc_minute) {
  std::int64_t d = (local_hour * 60 + local_minute) - (utc_hour * 60 + utc_minute);
  // Folds the raw difference into -720..840. Example: local 00:30 and UTC 23:45 give 30 - 1425 =
  // -1395, below -720, so 1440 is added and the result is 45.
  if (d > 840)
    d -= 1440;
  else if (d < -720)
    d += 1440;
  return d;
}

std::int64_t local_offset_minutes() {
  std::uint64_t now = now_ms();
  CalendarTime local = local_calendar_time(now).value_or(CalendarTime{});
  CalendarTime utc = utc_calendar_time(now).value_or(CalendarTime{});
  return offset_between_clocks(local.hour, local.minute, utc.hour, utc.minute);
}

std::string format_local_hhmm(std::uint64_t time_ms, std::int64_t offset_minutes) {
  // Work modulo one day throughout so that neither a huge time nor a huge offset overflows.
  std::int64_t day = static_cast<std::int64_t>((time_ms / 60000) % 1440);
  // Example: 84600000 ms is minute 1410 of its day; with an offset of 90 that gives 1500 % 1440 =
  // 60, which prints as "01:00".
  std::int64_t m = (day + offset_minutes % 1440) % 1440;
  // A negative offset can leave a negative remainder here, which is brought back into 0..1439.
  if (m < 0) m += 1440;
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}
