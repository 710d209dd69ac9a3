/*
 * Checks /activity handling end to end: handle_activity runs on a shared state whose app records
 * emitted page events, and each test counts those events and reads the map back. The cases cover
 * stored exit codes, bodies that change nothing, restarts and newest-first order, field bounds,
 * the cap on how many are kept, and purge timing. The order and purge tests use a local map with
 * chosen times rather than the clock.
 */
#include <gtest/gtest.h>

#include "bridge/activities.h"
#include "bridge/server.h"
#include "common/clock.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace {

json::Value parse(std::string_view text) { return *json::read(text); }

struct Activities : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  void SetUp() override { shared->app = platform::make_recording_app(); }
  // take_emitted drains the recording, so each call counts only the events since the previous
  // call.
  std::size_t emitted() { return platform::take_emitted(shared->app).size(); }
  // at throws for an absent id, which fails the test.
  Activity get(const std::string& id) { return read_part(shared->activities).at(id); }
};

TEST_F(Activities, StoresTheExitCodeOrOne) {
  struct Case {
    std::string exit_code;  // JSON member text, "" when absent
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"0", 0}, {"3", 3}, {"-1", -1}, {"1.5", 1}, {"\"0\"", 1}, {"", 1},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 1},
      {"-9223372036854775808", INT64_MIN}, {"null", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    // Each case starts "r" again, so the restart clears the previous finish and the finish below
    // applies anew.
    handle_activity(*shared, parse(R"({"id":"r","state":"running","command":"make","cwd":"/src"})"));
    std::string finished = R"({"id":"r","state":"finished")";
    if (!c.exit_code.empty()) finished += R"(,"exit_code":)" + c.exit_code;
    handle_activity(*shared, parse(finished + "}"));
    Activity a = get("r");
    ASSERT_TRUE(a.exitCode);
    EXPECT_EQ(*a.exitCode, c.stored);
    ASSERT_TRUE(a.endedMs);
    EXPECT_EQ(a.command, "make");  // a finish keeps what the start said
    // One event for the start and one for the finish; the previous case's events were already
    // drained.
    EXPECT_EQ(emitted(), 2u);
  }
}

TEST_F(Activities, BodiesThatChangeNothingEmitNothing) {
  // Sets up one finished run and drains its two events before the other bodies are tried.
  handle_activity(*shared, parse(R"({"id":"done","state":"running"})"));
  handle_activity(*shared, parse(R"({"id":"done","state":"finished","exit_code":0})"));
  emitted();
  // Each body fails a different check: a missing, empty or non-text id, an unknown state, a finish
  // for an unknown or finished run, and a body that isn't an object.
  const std::vector<std::string> bodies = {
      R"({"state":"running"})",
      R"({"id":"","state":"running"})",
      R"({"id":7,"state":"running"})",
      R"({"id":"x","state":"Running"})",
      R"({"id":"x","state":null})",
      R"({"id":"x","state":"finished","exit_code":0})",     // never started
      R"({"id":"done","state":"finished","exit_code":5})",  // already finished
      R"(["id","x"])",
  };
  for (const auto& b : bodies) handle_activity(*shared, parse(b));
  EXPECT_EQ(emitted(), 0u);
  auto map = read_part(shared->activities);
  ASSERT_EQ(map.size(), 1u);
  // The exit code is still 0, so the second finish was ignored.
  EXPECT_EQ(*map.at("done").exitCode, 0);
}

TEST_F(Activities, ARestartReplacesAndTheListIsNewestFirst) {
  handle_activity(*shared, parse(R"({"id":"a","state":"running","command":"one","cwd":"D:\\src\\tool"})"));
  handle_activity(*shared, parse(R"({"id":"a","state":"finished","exit_code":2})"));
  handle_activity(*shared, parse(R"({"id":"a","state":"running","command":"two","cwd":"/"})"));
  Activity a = get("a");
  EXPECT_EQ(a.command, "two");
  EXPECT_EQ(a.name, "/");
  EXPECT_FALSE(a.endedMs);
  EXPECT_FALSE(a.exitCode);

  std::unordered_map<std::string, Activity> map;
  // The fields go in the order the written JSON shows: id, command, name, cwd, startedMs, endedMs,
  // exitCode.
  map["old"] = Activity{"old", "make", "tool", "D:\\src\\tool", 100, 150, 0};
  map["new"] = Activity{"new", "", "", "", 300, std::nullopt, std::nullopt};
  map["mid"] = Activity{"mid", "", "", "", 200, std::nullopt, std::nullopt};
  // At 1000 nothing is purged: "old" ended only 850 ms earlier.
  auto list = snapshot_activities(map, 1000);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "mid");
  EXPECT_EQ(list[2].id, "old");
  // The writer keeps the order it is given and doesn't sort again.
  EXPECT_EQ(write_activities_json({list[2], list[0]}),
            R"([{"id":"old","command":"make","name":"tool","cwd":"D:\\src\\tool","startedMs":100,"endedMs":150,"exitCode":0},)"
            R"({"id":"new","command":"","name":"","cwd":"","startedMs":300,"endedMs":null,"exitCode":null}])");
  EXPECT_EQ(write_activities_json({}), "[]");
}

// What one body may store is bounded as a session's fields are, in bytes as written.
TEST_F(Activities, FieldsAreBoundedAsSessionsAre) {
  // Control bytes are escaped when written, so their written size is several times their count.
  const std::string controls(100'000, '\x01');
  auto body = [](std::string id, std::string command, std::string cwd) {
    json::Value v = {{"id", id}, {"state", "running"}, {"command", command}, {"cwd", cwd}};
    return v;
  };
  // Ids no wrapper would send: ignored.
  handle_activity(*shared, body(std::string(kMaxIdBytes + 1, 'x'), "make", "/"));
  handle_activity(*shared, body(controls.substr(0, 50), "make", "/"));
  EXPECT_EQ(emitted(), 0u);
  EXPECT_TRUE(read_part(shared->activities).empty());

  // The 30 MiB command is cut to kMaxTaskChars. The cwd of "/" plus 1,000 control bytes is too
  // long as written, so it is dropped.
  handle_activity(*shared, body(std::string(kMaxIdBytes, 'x'), std::string(30u << 20, 'c'), "/" + controls.substr(0, 1000)));
  // A cwd of exactly kMaxPathBytes plain bytes is kept whole, and a command of control bytes is
  // cut to kMaxTaskBytes as written.
  handle_activity(*shared, body("ctl", controls, std::string(kMaxPathBytes, 'p')));
  Activity big = get(std::string(kMaxIdBytes, 'x'));
  EXPECT_EQ(big.command, truncate_chars(std::string(300, 'c'), kMaxTaskChars));
  EXPECT_EQ(big.cwd, "") << "a cwd of 6,000 written bytes can't name a folder";
  EXPECT_EQ(big.name, "");
  Activity ctl = get("ctl");
  EXPECT_LE(written_size(ctl.command), kMaxTaskBytes);
  EXPECT_EQ(ctl.cwd.size(), kMaxPathBytes);
}

// Past kMaxActivities a new run replaces the one changed longest ago, running or not.
TEST_F(Activities, TheirNumberIsBounded) {
  const std::uint64_t now = now_ms();
  {
    std::lock_guard guard(shared->activities.lock);
    auto& map = shared->activities.value;
    for (std::size_t i = 0; i < kMaxActivities; ++i) {
      std::string id = "a" + std::to_string(i);
      // Starts repeat every 500 ids, from now - 1000 to now - 501, so a0 and a500 start earliest;
      // none has ended.
      map[id] = Activity{id, "", "", "", now - 1000 + i % 500, std::nullopt, std::nullopt};
    }
    // a7's last change is now its end, so its early start doesn't make it the oldest.
    map["a7"].endedMs = now - 10;  // started early, ended late
  }
  // The cap is reached, so adding "new" drops one entry whose last change is the oldest.
  handle_activity(*shared, parse(R"({"id":"new","state":"running"})"));
  handle_activity(*shared, parse(R"({"id":"a1","state":"running"})"));  // a known id takes no room
  auto map = read_part(shared->activities);
  EXPECT_EQ(map.size(), kMaxActivities);
  EXPECT_TRUE(map.contains("new"));
  EXPECT_TRUE(map.contains("a1"));
  EXPECT_TRUE(map.contains("a7"));
  EXPECT_FALSE(map.contains("a0"));
  // The last event lists the whole map.
  auto list = *json::read(platform::take_emitted(shared->app).back().payload);
  EXPECT_EQ(list.size(), kMaxActivities);
}

// Finished runs go ten minutes after their end; a run never finished (its wrapper was killed)
// goes when it is as old as an idle session.
TEST(ActivityPurge, FinishedRunsGoTenMinutesAfterTheirEndUnfinishedAfterTheIdleLimit) {
  std::unordered_map<std::string, Activity> map;
  map["running"] = Activity{"running", "", "", "", 1'000'000, std::nullopt, std::nullopt};
  map["killed"] = Activity{"killed", "", "", "", 0, std::nullopt, std::nullopt};
  map["ended"] = Activity{"ended", "", "", "", 0, 1'000'000, 0};
  // An end ahead of now isn't old yet, so it is kept.
  map["future"] = Activity{"future", "", "", "", 0, 1'000'000'000'000, 0};  // clock went back
  // At 1,599,999 "ended" has been over for 599,999 ms, one short of kKeepFinishedMs.
  EXPECT_FALSE(purge_activities(map, 1'599'999));
  EXPECT_EQ(map.size(), 4u);
  EXPECT_TRUE(purge_activities(map, 1'600'000));
  EXPECT_EQ(map.size(), 3u);
  // "killed" started at 0. An age equal to the idle limit isn't over it; one millisecond more is.
  EXPECT_FALSE(purge_activities(map, kSessionIdleLimitMs));
  EXPECT_TRUE(purge_activities(map, kSessionIdleLimitMs + 1));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("running"));
  EXPECT_TRUE(map.contains("future"));
}

}  // namespace
