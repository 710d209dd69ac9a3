#include "common/clock.h"

#include <chrono>
#include <ctime>

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

CalendarTime calendar_of(const std::tm& tm) {
  return {.year = tm.tm_year + 1900, .month = tm.tm_mon + 1, .day = tm.tm_mday, .hour = tm.tm_hour,
          .minute = tm.tm_min};
}

}  // namespace

std::optional<CalendarTime> local_calendar_time(std::uint64_t time_ms) {
  std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return std::nullopt;
  return calendar_of(tm);
}

std::optional<CalendarTime> utc_calendar_time(std::uint64_t time_ms) {
  std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return std::nullopt;
  return calendar_of(tm);
}
