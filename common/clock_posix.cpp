// The calendar through the C library's reentrant conversions (POSIX).
#include "common/clock.h"

#include <ctime>

namespace {

// The C library counts tm_year from 1900 and tm_mon from 0, so a tm_year of 126 and tm_mon of 2
// give March 2026.
CalendarTime calendar_of(const std::tm& tm) {
  return {.year = tm.tm_year + 1900, .month = tm.tm_mon + 1, .day = tm.tm_mday, .hour = tm.tm_hour,
          .minute = tm.tm_min};
}

}  // namespace

std::optional<CalendarTime> local_calendar_time(std::uint64_t time_ms) {
  // Integer division drops the milliseconds, so 1999 ms and 1000 ms both become second 1.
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
