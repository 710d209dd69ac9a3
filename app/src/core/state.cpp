/*
 * Process-wide helpers used across the core: a fatal exit that prints and aborts, worker threads
 * started with a 2 MiB stack, a state broadcast sent through an optional callback, and wall-clock
 * milliseconds. The local UTC offset feeds format_local_hhmm, as in the tray's do-not-disturb
 * title.
 */
#include "core/state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>


void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void spawn_worker(std::function<void()> body) {
  if (!platform::spawn_thread(std::move(body), 2 * 1024 * 1024)) fatal("failed to spawn thread");
}

void broadcast_state(SharedState& shared) {
  // With no broadcast callback installed this does nothing.
  if (shared.calls.broadcast) shared.calls.broadcast();
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The difference of the two wall clocks, wrapped into -720..840 minutes: local 01:30 against UTC
// 23:00 gives 90 - 1380 = -1290, plus 1440 = 150.
std::int64_t offset_between_clocks(int local_hour, int local_minute, int utc_hour,
                                   int utc_minute) {
  std::int64_t d = (local_hour * 60 + local_minute) - (utc_hour * 60 + utc_minute);
  if (d > 840)
    d -= 1440;
  else if (d < -720)
    d += 1440;
  return d;
}

std::int64_t local_offset_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  return offset_between_clocks(local.tm_hour, local.tm_min, utc.tm_hour, utc.tm_min);
}

std::string format_local_hhmm(std::uint64_t time_ms, std::int64_t offset_minutes) {
  // Work modulo one day throughout so that neither a huge time nor a huge offset overflows.
  std::int64_t day = static_cast<std::int64_t>((time_ms / 60000) % 1440);
  // Example: time 0 with offset -60 gives -60, then 1380 after the fix-up, so "23:00".
  std::int64_t m = (day + offset_minutes % 1440) % 1440;
  if (m < 0) m += 1440;
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}
