#include "common/clock.h"
#include "tests/support/support.h"

#include <array>
#include <ctime>

#include <gtest/gtest.h>

// The calendar of a moment in UTC and in a zone five and a half hours ahead, where the date
// has already turned.
TEST(Clock, CalendarTimeFollowsTheTimeZone) {
  const std::uint64_t moment = 1772839800000;  // 2026-03-06 23:30:00 UTC
  std::optional<CalendarTime> local;
  {
    EnvVar tz("TZ", "IST-5:30");
    ::tzset();
    local = local_calendar_time(moment);
  }
  ::tzset();
  ASSERT_TRUE(local);
  EXPECT_EQ((std::array{local->year, local->month, local->day, local->hour, local->minute}),
            (std::array{2026, 3, 7, 5, 0}));
  auto utc = utc_calendar_time(moment);
  ASSERT_TRUE(utc);
  EXPECT_EQ((std::array{utc->year, utc->month, utc->day, utc->hour, utc->minute}),
            (std::array{2026, 3, 6, 23, 30}));
}
