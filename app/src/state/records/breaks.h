// Break reminders: the reminder on show and the clock of active time.
#pragma once
#include <cstdint>
#include <optional>

struct Reminder {
  std::uint64_t sinceMs = 0;  // when the stretch at the keyboard began
  std::uint64_t atMs = 0;     // when this reminder fired
};

struct BreakClock {
  std::optional<Reminder> reminder;  // the reminder on show
  std::uint64_t active_since = 0;    // start of the current stretch (epoch ms); 0 = none yet
  std::uint64_t reminded_after = 0;  // stretch length at its last reminder (ms); 0 = none yet
};

// A pause of this long ends the stretch.
inline constexpr std::uint64_t kBreakIdleLimitMs = 300'000;
