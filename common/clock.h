// The wall clock and the calendar: the current time and how the system's time zone shows it.
#pragma once
#include <cstdint>
#include <optional>

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::uint64_t now_ms();

// A moment as a calendar and a clock show it.
struct CalendarTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
};
// The moment `time_ms` (milliseconds since the epoch, whole seconds taken) in the system's time
// zone; none when the system can't say.
std::optional<CalendarTime> local_calendar_time(std::uint64_t time_ms);
// The same moment in UTC.
std::optional<CalendarTime> utc_calendar_time(std::uint64_t time_ms);
