// Break reminders: the reminder on show and the clock of active time.
#pragma once
#include <cstdint>
#include <optional>

struct Reminder {
  std::uint64_t sinceMs = 0;
  std::uint64_t atMs = 0;
};

struct BreakClock {
  std::optional<Reminder> showing;
  std::uint64_t active_since = 0;
  std::uint64_t reminded_after = 0;
};
