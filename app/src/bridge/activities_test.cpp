#include <gtest/gtest.h>

#include "bridge/server.h"
#include "core/state.h"
#include "platform/null/recording.h"

namespace {

json::Value parse(std::string_view text) { return *json::read(text); }

struct Activities : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  void SetUp() override { shared->app = platform::make_recording_app(); }
  std::size_t emitted() { return platform::take_emitted(shared->app).size(); }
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
    handle_activity(*shared, parse(R"({"id":"r","state":"running","command":"make","cwd":"/src"})"));
    std::string finished = R"({"id":"r","state":"finished")";
    if (!c.exit_code.empty()) finished += R"(,"exit_code":)" + c.exit_code;
    handle_activity(*shared, parse(finished + "}"));
    Activity a = get("r");
    ASSERT_TRUE(a.exitCode);
    EXPECT_EQ(*a.exitCode, c.stored);
    ASSERT_TRUE(a.endedMs);
    EXPECT_EQ(a.command, "make");  // a finish keeps what the start said
    EXPECT_EQ(emitted(), 2u);
  }
}

TEST_F(Activities, BodiesThatChangeNothingEmitNothing) {
  handle_activity(*shared, parse(R"({"id":"done","state":"running"})"));
  handle_activity(*shared, parse(R"({"id":"done","state":"finished","exit_code":0})"));
  emitted();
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
  map["old"] = Activity{"old", "make", "tool", "D:\\src\\tool", 100, 150, 0};
  map["new"] = Activity{"new", "", "", "", 300, std::nullopt, std::nullopt};
  map["mid"] = Activity{"mid", "", "", "", 200, std::nullopt, std::nullopt};
  auto list = snapshot_activities(map, 1000);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "mid");
  EXPECT_EQ(list[2].id, "old");
  EXPECT_EQ(write_activities_json({list[2], list[0]}),
            R"([{"id":"old","command":"make","name":"tool","cwd":"D:\\src\\tool","startedMs":100,"endedMs":150,"exitCode":0},)"
            R"({"id":"new","command":"","name":"","cwd":"","startedMs":300,"endedMs":null,"exitCode":null}])");
  EXPECT_EQ(write_activities_json({}), "[]");
}

TEST(ActivityPurge, FinishedRunsGoTenMinutesAfterTheirEnd) {
  std::unordered_map<std::string, Activity> map;
  map["running"] = Activity{"running", "", "", "", 0, std::nullopt, std::nullopt};
  map["ended"] = Activity{"ended", "", "", "", 0, 1'000'000, 0};
  map["future"] = Activity{"future", "", "", "", 0, 5'000'000, 0};  // clock went back
  EXPECT_FALSE(purge_activities(map, 1'599'999));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_TRUE(purge_activities(map, 1'600'000));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("running"));
  EXPECT_TRUE(map.contains("future"));
}

}  // namespace
