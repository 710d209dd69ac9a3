// A permission request from `quellstow-run --decide` through the real hook server to a held
// ask, answered with `decide`, and back to the wrapper's standard output.
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/asks.h"
#include "common/json.h"
#include "bridge/server.h"
#include "state/state.h"

// Path of the wrapper binary built beside the tests, defined before the support header is
// included.
#define QS_RUN_BINARY QS_BINARY_DIR "/quellstow-run"
#include "cli/src/wrapper_test_support.h"
#include "platform/null/recording.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The same token is written to the server config and to the home's settings in SetUp.
constexpr std::string_view kToken = "9a8b7c6d5e4f30211203f4e5d6c7b8a9";

// The PermissionRequest that Claude Code sent in a real session.
std::string recorded_request() {
  // Returns the first fixture line holding that exact text, spacing included; on failure a test
  // failure is recorded and an empty string returned instead of aborting.
  std::ifstream in(QS_SOURCE_DIR "/app/src/testdata/claude-code/session-full.jsonl");
  if (!in) ADD_FAILURE() << "the fixture session-full.jsonl can't be read";
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"hook_event_name\": \"PermissionRequest\"") != std::string::npos) return line;
  }
  ADD_FAILURE() << "no PermissionRequest in the fixture";
  return {};
}

struct DecideEndToEnd : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  ConfigHome home;

  void SetUp() override {
    // A recording app captures emitted events instead of showing them.
    shared->app = platform::make_recording_app();
    shared->config.value.token = std::string(kToken);
    // Port 0 lets the server pick a free port; the chosen one comes back and is stored in the
    // config and the wrapper's settings.
    auto port = start_hook_server_on(shared, 0);
    ASSERT_TRUE(port) << port.error();
    {
      std::lock_guard guard(shared->config.lock);
      shared->config.value.port = *port;
    }
    home.write_settings(*port, std::string(kToken));
  }

  // The nonce of the first held ask, once there is one.
  std::optional<std::string> wait_for_ask() {
    // Polls every 10 ms and gives up after 1000 tries, about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard guard(shared->asks.lock);
        if (!shared->asks.value.empty()) return shared->asks.value.front().view.nonce;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  void answer(const std::string& nonce, std::string_view choice) {
    std::lock_guard guard(shared->asks.lock);
    // A null detail, as the page sends with allow.
    auto done = decide(shared->asks.value, kToken, nonce, choice, nullptr);
    EXPECT_TRUE(done) << done.error();
  }

  std::uint16_t port() {
    std::lock_guard guard(shared->config.lock);
    return shared->config.value.port;
  }
};

TEST_F(DecideEndToEnd, AnAllowReachesClaudeCodeByteForByte) {
  Wrapper wrapper({"--decide", std::to_string(port())}, in_home(home));
  wrapper.send_input(recorded_request());
  auto nonce = wait_for_ask();
  ASSERT_TRUE(nonce);
  // The nonce made for a held ask is 32 characters long.
  EXPECT_EQ(nonce->size(), 32u);
  answer(*nonce, "allow");
  Outcome o = wrapper.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The printed line must match exactly: no whitespace, and only behavior in the decision for an
  // allow.
  EXPECT_EQ(o.out,
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
}

TEST_F(DecideEndToEnd, AnApprovedPlanOf40KBArrivesWhole) {
  // Lines with quotes and non-ASCII letters are appended until the plan passes 40 KiB, so both
  // escaping and a long body are exercised.
  std::string plan = "# Plan\n";
  while (plan.size() < 40 * 1024) plan += "- a step with \"quotes\" and ünïcode\n";
  json::Value request = {{"hook_event_name", "PermissionRequest"},
                         {"session_id", "s-plan"},
                         {"cwd", "/home/ana/src/shop"},
                         {"tool_name", "ExitPlanMode"},
                         {"tool_input", {{"plan", plan}}}};
  Wrapper wrapper({"--decide", std::to_string(port())}, in_home(home));
  wrapper.send_input(json::write(request));
  auto nonce = wait_for_ask();
  ASSERT_TRUE(nonce);
  answer(*nonce, "allow");
  Outcome o = wrapper.finish();
  EXPECT_EQ(o.status, 0);
  auto printed = json::read(o.out);
  ASSERT_TRUE(printed) << o.out.substr(0, 200);
  EXPECT_EQ((*printed)["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_EQ((*printed)["hookSpecificOutput"]["decision"]["updatedInput"]["plan"], plan);
  // Writing the parsed output again reproduces it, so it is compact JSON with nothing added.
  EXPECT_EQ(json::write(*printed), o.out);  // compact, nothing added
}

TEST_F(DecideEndToEnd, ANoContentAnswerPrintsNothing) {
  // A plan review without a plan can't be answered on the island: 204 at once.
  Outcome o = run_wrapper({"--decide", std::to_string(port())}, in_home(home),
                          R"({"hook_event_name":"PermissionRequest","session_id":"s1",)"
                          R"("tool_name":"ExitPlanMode","tool_input":{}})");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  std::lock_guard guard(shared->asks.lock);
  // hold_ask kept nothing for this request.
  EXPECT_TRUE(shared->asks.value.empty());
}

}  // namespace
