#include "companions/breaks.h"

#include <gtest/gtest.h>

#include "tests/support/desktop_testing.h"

namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;

// One tick of the clock and what it should do.
struct Step {
  std::uint64_t at;  // ms after kStart
  std::uint64_t idle;
  std::uint32_t minutes;
  bool held_back;
  BreakChange change;
  std::optional<Reminder> reminder;  // on show after the tick (times after kStart)
};

void run_steps(const char* name, const std::vector<Step>& steps) {
  BreakClock clock;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto change = advance_break_clock(clock, kStart + s.at, s.idle, s.minutes, s.held_back);
    EXPECT_EQ(change, s.change) << name << ", step " << i;
    ASSERT_EQ(clock.reminder.has_value(), s.reminder.has_value()) << name << ", step " << i;
    if (s.reminder) {
      EXPECT_EQ(clock.reminder->sinceMs, kStart + s.reminder->sinceMs) << name << ", step " << i;
      EXPECT_EQ(clock.reminder->atMs, kStart + s.reminder->atMs) << name << ", step " << i;
    }
  }
}

TEST(Breaks, StretchArithmetic) {
  using C = BreakChange;
  const std::optional<Reminder> none;
  // 25 minutes: the first reminder at 1,500,000 ms of stretch; the next one another
  // 1,500,000 ms after the first fired, not after it was due; both carry the stretch's start.
  run_steps("every 25 minutes",
            {{0, 0, 25, false, C::None, none},
             {1'000, 0, 25, false, C::None, none},
             {1'499'999, 0, 25, false, C::None, none},
             {1'500'400, 0, 25, false, C::Fired, Reminder{0, 1'500'400}},
             {1'501'400, 0, 25, false, C::None, Reminder{0, 1'500'400}},
             {3'000'399, 0, 25, false, C::None, Reminder{0, 1'500'400}},
             {3'000'400, 0, 25, false, C::Fired, Reminder{0, 3'000'400}}});
  // Idle 299,999 ms keeps the stretch; 300,000 ends it and withdraws the reminder.
  run_steps("five minutes idle",
            {{0, 0, 1, false, C::None, none},
             {60'000, 299'999, 1, false, C::Fired, Reminder{0, 60'000}},
             {61'000, 300'000, 1, false, C::Withdrawn, none},
             {62'000, 0, 1, false, C::None, none},
             {120'999, 0, 1, false, C::None, none},
             {121'000, 0, 1, false, C::Fired, Reminder{61'000, 121'000}}});
  // A due reminder waits while held back and fires at the first free tick, with its time.
  run_steps("held back",
            {{0, 0, 1, false, C::None, none},
             {60'000, 0, 1, true, C::None, none},
             {90'000, 0, 1, true, C::None, none},
             {91'000, 0, 1, false, C::Fired, Reminder{0, 91'000}},
             // The next is due at 91,000 + 60,000 of stretch.
             {150'999, 0, 1, false, C::None, Reminder{0, 91'000}},
             {151'000, 0, 1, false, C::Fired, Reminder{0, 151'000}}});
  // Off: every tick starts over, a reminder on show goes, and once a value is set the stretch
  // counts from the last tick before.
  run_steps("turned off and on",
            {{0, 0, 1, false, C::None, none},
             {60'000, 0, 1, false, C::Fired, Reminder{0, 60'000}},
             {61'000, 0, 0, false, C::Withdrawn, none},
             {62'000, 0, 0, false, C::None, none},
             {63'000, 0, 1, false, C::None, none},
             {122'000, 0, 1, false, C::Fired, Reminder{62'000, 122'000}}});
  // A clock set back: elapsed counts as 0 until the clock passes the stretch's start again.
  run_steps("clock set back",
            {{100'000, 0, 1, false, C::None, none},
             {50'000, 0, 1, false, C::None, none},
             {159'999, 0, 1, false, C::None, none},
             {160'000, 0, 1, false, C::Fired, Reminder{100'000, 160'000}}});
  // The largest setting: 4,294,967,295 minutes don't overflow.
  run_steps("largest setting",
            {{0, 0, 0xFFFFFFFFu, false, C::None, none},
             {86'400'000, 0, 0xFFFFFFFFu, false, C::None, none}});
}

TEST(Breaks, ReminderJson) {
  EXPECT_EQ(write_reminder_json(std::nullopt), "null");
  EXPECT_EQ(write_reminder_json(Reminder{1700000000000, 1700000060000}),
            R"({"sinceMs":1700000000000,"atMs":1700000060000})");
}

// The thread's tick on a shared state, with a clock, an idle time and a full-screen state of
// the test's own.
struct TickFixture : testing_desktop::Fixture {
  std::uint64_t now = kStart;
  std::uint64_t idle = 0;
  bool fullscreen = false;
  int fullscreen_asked = 0;
  int idle_asked = 0;
  std::uint64_t previous = kStart;
  std::optional<std::uint64_t> wait;  // the last tick's
  BreakSources sources{[this] { return now; },
                       [this] {
                         ++idle_asked;
                         return idle;
                       },
                       [this] {
                         ++fullscreen_asked;
                         return fullscreen;
                       }};

  // Ticks once, `ms` after the last tick; the `reminder` events it sent.
  std::vector<std::string> tick(std::uint64_t ms = 1'000) {
    now += ms;
    wait = break_tick(*shared, sources, previous);
    std::vector<std::string> sent;
    for (auto& e : platform::take_emitted(shared->app)) {
      EXPECT_EQ(e.label, "island");
      if (e.event == "reminder") sent.push_back(e.payload);
    }
    return sent;
  }
  void set_minutes(std::uint32_t minutes) { shared->config.value.break_minutes = minutes; }
};

TEST(Breaks, TickSendsTheReminderAndWithdrawsIt) {
  TickFixture f;
  f.set_minutes(1);
  EXPECT_TRUE(f.tick().empty());  // the first tick starts the stretch
  std::uint64_t since = f.now;
  EXPECT_TRUE(f.tick(59'000).empty());
  auto sent = f.tick(1'000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], write_reminder_json(Reminder{since, f.now}));
  EXPECT_EQ(sent[0], write_reminder_json(read_part(f.shared->break_clock).reminder));
  EXPECT_TRUE(f.tick().empty());
  // Five minutes without input end the stretch: null once.
  f.idle = 300'000;
  EXPECT_EQ(f.tick(), std::vector<std::string>{"null"});
  EXPECT_TRUE(f.tick().empty());
  EXPECT_FALSE(read_part(f.shared->break_clock).reminder);
}

TEST(Breaks, ALongGapBetweenTicksEndsTheStretch) {
  TickFixture f;
  f.set_minutes(1);
  f.tick();
  f.tick(60'000);
  ASSERT_TRUE(read_part(f.shared->break_clock).reminder);
  // The machine slept for five minutes: no input idle time is reported, the gap counts.
  EXPECT_EQ(f.tick(300'000), std::vector<std::string>{"null"});
  EXPECT_EQ(read_part(f.shared->break_clock).active_since, f.now);
}

TEST(Breaks, HoldBacks) {
  struct Case {
    const char* name;
    std::function<void(TickFixture&)> hold;
    std::function<void(TickFixture&)> clear;
    bool held = true;
  };
  const Case cases[] = {
      {"a session needs the user",
       [](TickFixture& f) {
         Session s;
         s.id = "s";
         s.needsYou = true;
         f.shared->sessions.value["s"] = s;
       },
       [](TickFixture& f) { f.shared->sessions.value["s"].needsYou = false; }},
      {"an ask waits",
       [](TickFixture& f) { f.shared->asks.value.push_back(Ask{nullptr, AskView{}}); },
       [](TickFixture& f) { f.shared->asks.value.clear(); }},
      {"do not disturb",
       [](TickFixture& f) { f.shared->config.value.quiet_until = f.now + 120'000; },
       [](TickFixture& f) { f.shared->config.value.quiet_until = f.now; }},
      {"full screen",
       [](TickFixture& f) { f.fullscreen = true; },
       [](TickFixture& f) { f.fullscreen = false; }},
      {"full screen while hide_in_fullscreen is off",
       [](TickFixture& f) {
         f.shared->config.value.hide_in_fullscreen = false;
         f.fullscreen = true;
       },
       [](TickFixture&) {}, false},
  };
  for (const auto& c : cases) {
    TickFixture f;
    f.set_minutes(1);
    f.tick();
    std::uint64_t since = f.now;
    c.hold(f);
    auto sent = f.tick(70'000);
    if (!c.held) {
      EXPECT_EQ(sent.size(), 1u) << c.name;
      continue;
    }
    EXPECT_TRUE(sent.empty()) << c.name;
    EXPECT_TRUE(f.tick().empty()) << c.name;
    c.clear(f);
    sent = f.tick();
    EXPECT_EQ(sent, std::vector<std::string>{write_reminder_json(Reminder{since, f.now})}) << c.name;
  }
}

TEST(Breaks, OffLooksAtNothingElse) {
  TickFixture f;
  f.set_minutes(0);
  f.shared->config.value.hide_in_fullscreen = true;
  f.shared->config.value.quiet_until = f.now + 1'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.tick(600'000).empty());
  EXPECT_EQ(f.fullscreen_asked, 0);
  // Off: the idle time isn't asked for, and the thread waits for the setting to change.
  EXPECT_EQ(f.idle_asked, 0);
  EXPECT_FALSE(f.wait);
  // Turned on: the stretch counts from the last tick before.
  f.set_minutes(1);
  f.shared->config.value.quiet_until = 0;
  std::uint64_t since = f.now;
  EXPECT_TRUE(f.tick(59'000).empty());
  auto sent = f.tick(1'000);
  EXPECT_EQ(sent, std::vector<std::string>{write_reminder_json(Reminder{since, f.now})});
  EXPECT_EQ(f.fullscreen_asked, 2);
}

// The waits between ticks: as long as nothing can happen, and every tick at its wait's end
// does what ticks every second would have done.
TEST(Breaks, WaitsUntilSomethingIsDue) {
  struct Case {
    const char* name;
    BreakClock clock;
    std::uint64_t at, idle;
    std::uint32_t minutes;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"off", {}, 0, 0, 0, std::nullopt},
      {"the first tick", {std::nullopt, kStart, 0}, 0, 0, 50, 1'000},
      {"away", {std::nullopt, kStart, 0}, 10'000, 300'000, 50, 1'000},
      {"counting: at most a minute", {std::nullopt, kStart, 0}, 10'000, 0, 50, 60'000},
      {"the reminder soon due", {std::nullopt, kStart, 0}, 50 * 60'000 - 700, 0, 50, 700},
      {"the next reminder", {Reminder{kStart, kStart}, kStart, 60'000}, 100'000, 0, 1, 20'000},
      {"input idle nearing 5 minutes", {std::nullopt, kStart, 0}, 10'000, 290'000, 50, 10'000},
      {"due and held back", {std::nullopt, kStart, 0}, 50 * 60'000 + 5, 0, 50, 1'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(break_wait_ms(c.clock, kStart + c.at, c.idle, c.minutes), c.want) << c.name;

  // Ticked at the waits it gives: the reminder comes on time, and a pause ends the stretch.
  TickFixture f;
  f.set_minutes(2);
  EXPECT_TRUE(f.tick().empty());
  std::uint64_t since = f.now;
  std::vector<std::string> sent;
  int ticks = 0;
  while (sent.empty() && ticks++ < 10) sent = f.tick(*f.wait);
  EXPECT_EQ(ticks, 3);  // a second, a minute, then the rest of the two minutes
  EXPECT_EQ(sent, std::vector<std::string>{write_reminder_json(Reminder{since, since + 120'000})});
  f.idle = 250'000;  // the last input 250 s before the next tick
  EXPECT_TRUE(f.tick(*f.wait).empty());
  EXPECT_EQ(f.wait, 50'000u);
  f.idle += *f.wait;
  EXPECT_EQ(f.tick(*f.wait), std::vector<std::string>{"null"});
  EXPECT_EQ(f.idle, 300'000u);
}

}  // namespace
