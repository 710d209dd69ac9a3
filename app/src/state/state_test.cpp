/*
 * Tests of the shared-state helpers. They check the key order and values of the page state
 * build_ui_state returns, and that broadcast_state sends it through a recording app once set-up
 * calls are installed. They check that concurrent broadcasts end with the newest state. They also
 * check the clock-offset and "HH:MM" arithmetic at its edges.
 */
#include "state/state.h"
#include "core/wiring.h"
#include "state/config.h"
#include "tests/support/support.h"
#include "platform/null/recording.h"

#include <gtest/gtest.h>

#include <vector>

#include <thread>

#include <atomic>

#include <cstdlib>

namespace {

// The object's keys in the order iteration yields them, so the test compares order as well as
// names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(State, UiStateKeysAndValues) {
  // The environment variable is set only for this scope, so claude_settings is derived from a
  // known folder.
  EnvVar claude("CLAUDE_CONFIG_DIR", "/nowhere/claude");
  SharedState shared;
  shared.config.value.token = "secret-token";
  shared.config.value.port = 5555;
  shared.connected.value = true;
  shared.problem.value = "Port 5555 is in use";
  auto state = build_ui_state(shared);
  // The settings the page sees, in the file's order, then what the program says of itself.
  std::vector<std::string> want;
  // Expected order: every setting the page sees, in setting_keys order, then the runtime fields in
  // a fixed order.
  for (const SettingKey& k : setting_keys())
    if (k.page.sees) want.push_back(k.name);
  for (const char* runtime : {"connected", "problem", "claude_settings", "version", "update_ready", "update_note",
                              "answer_keys_problem", "ping_problem"})
    want.push_back(runtime);
  EXPECT_EQ(keys_of(state), want);
  auto text = json::write(state);
  // The configured token must not appear anywhere in the written state, although config holds it.
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["problem"], "Port 5555 is in use");
  EXPECT_EQ(state["claude_settings"], "/nowhere/claude/settings.json");
  EXPECT_TRUE(state["quiet_until"].is_number_integer());
  EXPECT_EQ(state["quiet_until"], 0);
  EXPECT_EQ(state["monitor"], "primary");
  EXPECT_EQ(state["version"], QS_VERSION);
  EXPECT_TRUE(state["update_ready"].is_null());
  EXPECT_TRUE(state["ping_problem"].is_null());
}

TEST(State, NoClaudeSettingsFolderIsNull) {
  // With both variables unset, no settings folder can be derived, and the field is null rather
  // than a guessed path.
  EnvVar claude("CLAUDE_CONFIG_DIR", nullptr);
  EnvVar home("HOME", nullptr);
  SharedState shared;
  EXPECT_TRUE(build_ui_state(shared)["claude_settings"].is_null());
}

TEST(State, BroadcastEmitsStateToEveryWindow) {
  SharedState shared;
  shared.app = platform::make_recording_app();
  install_set_up_calls(shared);
  shared.config.value.privacy = true;
  broadcast_state(shared);
  auto emitted = platform::take_emitted(shared.app);
  ASSERT_EQ(emitted.size(), 1u);
  // The test expects an empty label for the broadcast, the one the test's name treats as reaching
  // every window.
  EXPECT_EQ(emitted[0].label, "");
  EXPECT_EQ(emitted[0].event, "state");
  auto payload = json::read(emitted[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["privacy"], true);
}

// Broadcasts from many threads at once: the last state sent is the state as it ends, never an
// older one built earlier and sent later.
TEST(State, ConcurrentBroadcastsEndWithTheNewestState) {
  SharedState shared;
  shared.app = platform::make_recording_app();
  install_set_up_calls(shared);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        {
          std::lock_guard guard(shared.problem.lock);
          // Each change text is unique because `next` is atomic, so an older state sent last would
          // show up as a mismatch.
          shared.problem.value = "change " + std::to_string(next++);
        }
        broadcast_state(shared);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto emitted = platform::take_emitted(shared.app);
  std::string last;
  for (const auto& e : emitted)
    if (e.event == "state") last = e.payload;
  ASSERT_FALSE(last.empty());
  auto payload = json::read(last);
  ASSERT_TRUE(payload);
  // The last "state" payload emitted must carry the problem text as it stands after all threads
  // joined.
  EXPECT_EQ((*payload)["problem"], *read_part(shared.problem));
}

TEST(State, Clocks) {
  struct Offset {
    int lh, lm, uh, um;
    std::int64_t want;
  };
  // Cases at both ends of the range: local 14:00 against UTC 00:00 stays 840, and 00:00 against
  // 12:00 stays -720.
  for (auto c : {Offset{0, 30, 23, 45, 45}, Offset{23, 0, 1, 0, -120}, Offset{14, 0, 0, 0, 840},
                 Offset{0, 0, 12, 0, -720}, Offset{0, 0, 11, 59, -719}, Offset{12, 0, 12, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.lh << ":" << c.lm << " vs " << c.uh << ":" << c.um);
    EXPECT_EQ(offset_between_clocks(c.lh, c.lm, c.uh, c.um), c.want);
  }
  auto local = local_offset_minutes();
  EXPECT_GE(local, -720);
  EXPECT_LE(local, 840);

  struct Hhmm {
    std::uint64_t t;
    std::int64_t offset;
    const char* want;
  };
  // Includes extreme inputs (the largest time, the most negative offset) that must wrap within one
  // day rather than overflow.
  for (auto c : {Hhmm{0, 0, "00:00"}, Hhmm{0, -300, "19:00"}, Hhmm{3599999, 0, "00:59"},
                 Hhmm{84600000, 90, "01:00"}, Hhmm{UINT64_MAX, 0, "14:25"},
                 Hhmm{0, INT64_MIN, "05:52"}}) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(format_local_hhmm(c.t, c.offset), c.want);
  }
  auto a = now_ms();
  EXPECT_GT(a, 1'600'000'000'000u);
}
