/*
 * Tests for the ticker. They check ticker_pass at its purge boundaries: sessions are dropped at 12
 * hours of quiet and runs ten minutes after they ended, with an event sent only when something
 * went. They also check that do-not-disturb is ended, saved and broadcast once it has run out, and
 * how ticker_wait_ms chooses the earliest deadline. The last test shows that an event sets off the
 * process wake-up only while the ticker has marked itself as waiting.
 */
#include "bridge/ticker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/hook_event.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "state/config.h"
#include "state/state.h"
#include "core/wiring.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a recording app, which captures the emitted events, and a config path inside its
// own temporary directory, so save_config never writes outside it.
struct Ticked {
  SharedState shared;
  TempDir temp{"qs-ticker"};
  fs::path dir = temp.path;
  Ticked() {
    shared.app = platform::make_recording_app();
    install_set_up_calls(shared);  // the broadcast of the state, as set-up wires it
    shared.config_path = dir / "config.json";
  }
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& e : platform::take_emitted(shared.app)) names.push_back(e.event);
    return names;
  }
};

TEST(TickerPass, PurgesQuietSessionsAndTellsTheIslandOnlyWhenOneWent) {
  Ticked t;
  const std::uint64_t now = 200'000'000;
  {
    std::lock_guard guard(t.shared.sessions.lock);
    auto& map = t.shared.sessions.value;
    map["old"].id = "old";
    // 43,199,999 ms is one ms short of 12 hours (43,200,000), so this pass keeps the session; the
    // pass at now + 1 reaches exactly 12 hours and drops it.
    map["old"].lastEventMs = now - 43'199'999;
    map["new"].id = "new";
    map["new"].lastEventMs = now;
  }
  ticker_pass(t.shared, now);
  EXPECT_TRUE(t.events().empty());
  EXPECT_EQ(read_part(t.shared.sessions).size(), 2u);

  ticker_pass(t.shared, now + 1);
  auto emitted = platform::take_emitted(t.shared.app);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "sessions");
  json::Value list = *json::read(emitted[0].payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "new");
}

TEST(TickerPass, DropsRunsTenMinutesAfterTheyEnded) {
  Ticked t;
  const std::uint64_t now = 200'000'000;
  {
    std::lock_guard guard(t.shared.activities.lock);
    auto& a = t.shared.activities.value;
    // 599,999 ms after the end stays and 600,000 goes, so runs are dropped at ten minutes
    // inclusive; "running" has no end time and stays.
    a["stays"].endedMs = now - 599'999;
    a["goes"].endedMs = now - 600'000;
    a["running"].startedMs = now - 3;
    for (auto& [id, run] : a) run.id = id;
  }
  ticker_pass(t.shared, now);
  EXPECT_EQ(t.events(), std::vector<std::string>{"activities"});
  auto left = read_part(t.shared.activities);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(left.contains("goes"));
  // Nothing is left to purge, so a second pass at the same time sends no event.
  ticker_pass(t.shared, now);
  EXPECT_TRUE(t.events().empty());
}

TEST(TickerPass, EndsDoNotDisturbOnceItsTimeHasPassed) {
  Ticked t;
  // Zero: nothing is called, nothing saved.
  ticker_pass(t.shared, now_ms());
  // No config file exists, which shows a zero quiet_until leads to no save.
  EXPECT_FALSE(fs::exists(t.shared.config_path));

  // In the future: left alone.
  const std::uint64_t later = now_ms() + 3'600'000;
  t.shared.config.value.quiet_until = later;
  ticker_pass(t.shared, now_ms());
  EXPECT_EQ(read_part(t.shared.config).quiet_until, later);
  EXPECT_FALSE(fs::exists(t.shared.config_path));

  // Passed: set to 0, saved, and the state broadcast.
  t.shared.config.value.quiet_until = now_ms() - 1;
  // The file first holds the expired nonzero value, so reading 0 back later proves the pass itself
  // saved.
  save_config(t.shared);
  ASSERT_NE(load_config(t.shared.config_path).quiet_until, 0u);
  // Drains the events from this save so that only the pass's events are checked below.
  platform::take_emitted(t.shared.app);
  ticker_pass(t.shared, now_ms());
  EXPECT_EQ(read_part(t.shared.config).quiet_until, 0u);
  EXPECT_EQ(load_config(t.shared.config_path).quiet_until, 0u);
  auto names = t.events();
  EXPECT_NE(std::find(names.begin(), names.end(), "state"), names.end());
}

TEST(TickerWait, LastsUntilWhatIsDueFirst) {
  struct Case {
    const char* what;
    bool turns, asks;
    std::int64_t next_look, next_pass, want;
  };
  const std::int64_t now = 10'000;
  // Each want is min(next_pass, next_look if turns, now + 250 if asks) - now; for example,
  // min(60,000, 10,400) - 10,000 = 400, and 9,000 - 10,000 is clamped to 0.
  const Case cases[] = {
      {"nothing to watch: the next pass", false, false, 10'400, 60'000, 50'000},
      {"a working session: its next look", true, false, 10'400, 60'000, 400},
      {"a watched ask: a quarter second", false, true, 10'900, 60'000, 250},
      {"both: whichever comes first", true, true, 10'100, 60'000, 100},
      {"the pass comes before the look", true, false, 70'000, 60'000, 50'000},
      {"overdue: no wait", true, false, 9'000, 60'000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ticker_wait_ms(now, c.next_look, c.next_pass, c.turns, c.asks), c.want) << c.what;
}

// A wake-up lives as long as the process (a signaller may hold it at any time): the tests share
// one, as the ticker keeps its own.
std::expected<platform::ProcessWakeup*, std::string> test_wakeup() {
  // A single wake-up is made on first use and kept for the whole process; each call returns a copy
  // of the same result.
  static const auto wakeup = platform::make_process_wakeup();
  return wakeup;
}

TEST(TickerWait, AnEventWakesAWaitingTickerOnce) {
  Ticked t;
  auto wakeup = test_wakeup();
  ASSERT_TRUE(wakeup) << wakeup.error();
  t.shared.ticker_wakeup.store(*wakeup);
  auto prompt = [&] {
    handle_hook_event(t.shared, decode_hook_event(*json::read(
        R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"go",)"
        R"("transcript_path":"/nonexistent/s1.jsonl","cwd":"/tmp"})")));
  };

  // Awake, the ticker reads the state before it waits: nothing to signal.
  prompt();
  // With the mark clear, the event leaves it clear and signals nothing.
  EXPECT_FALSE(t.shared.ticker_waiting.load());

  // Waiting: the first event takes the mark and signals; the wait ends at once.
  t.shared.ticker_waiting.store(true);
  // Two events in a row: the first clears the mark and signals, and the second finds it clear and
  // adds no second signal.
  prompt();
  prompt();
  EXPECT_FALSE(t.shared.ticker_waiting.load());
  auto start = std::chrono::steady_clock::now();
  // The signal is already pending, so a wait on no processes with a 120 s timeout returns at once
  // with nothing ended.
  EXPECT_TRUE(platform::wait_for_process_ends({}, 120'000, *wakeup).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The wait took the signal: the next one waits its time.
  EXPECT_TRUE(platform::wait_for_process_ends({}, 0, *wakeup).empty());
}

}  // namespace
