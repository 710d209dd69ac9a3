// Break reminders: the stretch at the keyboard and the thread that keeps it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/records/breaks.h"

struct SharedState;

// {"sinceMs":…,"atMs":…}, or null.
std::string write_reminder_json(const std::optional<Reminder>& reminder);

enum class BreakChange { None, Fired, Withdrawn };

// One tick of the clock at `now` after `idle_ms` without input (or without ticks). A stretch
// starts over after 5 minutes idle or while reminders are off; a due reminder waits while
// `held_back`, and the next one is due another `break_minutes` after the last one fired.
// Exposed for the tests.
BreakChange advance_break_clock(BreakClock& clock, std::uint64_t now, std::uint64_t idle_ms,
                                std::uint32_t break_minutes, bool held_back);

// What the thread reads from the outside world; tests put in their own.
struct BreakSources {
  std::function<std::uint64_t()> now;            // epoch ms
  std::function<std::uint64_t()> input_idle_ms;  // time since the last key or pointer input
  std::function<bool()> fullscreen;              // a full-screen program is in front
};
BreakSources system_break_sources();

// How long the thread may wait after a tick at `now` that left `clock` as it is, with `idle_ms`
// and `break_minutes` as the tick read them; none: until `break_minutes` changes (reminders
// off). While a stretch runs, the wait ends when its reminder falls due or when the input
// idle time would reach the 5 minutes that end it, at the latest a minute on; a second while
// the user is away (the stretch starts over at each tick then, so the next one starts within
// a second of the user's return) and while a due reminder is held back.
std::optional<std::uint64_t> break_wait_ms(const BreakClock& clock, std::uint64_t now,
                                           std::uint64_t idle_ms, std::uint32_t break_minutes);

// One tick without its wait: reads the settings, the input idle time and what holds a
// reminder back, advances the clock, then sends `reminder` (and the done sound) when a
// reminder fired or null when one on show ended. `previous_tick` is the last tick's time.
// Gives the wait before the next tick (break_wait_ms); with reminders off, it asks nothing
// of the desktop.
// Exposed for the tests.
std::optional<std::uint64_t> break_tick(SharedState& shared, const BreakSources& sources,
                                        std::uint64_t& previous_tick);

// The thread body, for ever: a tick, then a wait as break_tick says, cut short by a change of
// `break_minutes` (wake_break_clock).
[[noreturn]] void run_break_loop(std::shared_ptr<SharedState> shared);
