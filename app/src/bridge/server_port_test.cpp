// The hook server's port at start when another user's program holds it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge/server.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/null/recording.h"
#include "platform/sockets.h"
#include "state/state.h"
#include "tests/support/support.h"

#define QS_RUN_BINARY QS_BINARY_DIR "/quellstow-run"
#include "cli/src/wrapper_test_support.h"

namespace {

// The token may have reached the other user (an earlier release's curl line sent it to whoever
// listened): once the port is the program's, it has a new token, saved to config.json, and
// stderr and the problem text say what happened. A port of the program's own user keeps the
// plain "Port … is in use" text (ServerStart.APortTakenAtStartIsTriedAgainUntilItIsFree).
TEST(ServerStart, APortAnotherUserHeldGetsANewTokenOnceBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto user = wrapper_test::other_user();
  ASSERT_TRUE(user) << "no user id is free";
  auto listener = std::make_unique<wrapper_test::OthersListener>(*user, "0.0.0.0");
  const std::uint16_t port = listener->port;
  ASSERT_NE(port, 0);
  EXPECT_TRUE(platform::loopback_port_held_by_other_user(port));

  TempDir dir("qs-port");
  const std::string old_token = "00112233445566778899aabbccddeeff";
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config_path = dir.path / "config.json";
  shared->config.value.token = old_token;
  shared->config.value.port = port;
  testing::internal::CaptureStderr();
  start_hook_server(shared);
  EXPECT_EQ(read_part(shared->problem),
            fmt::format("Port {} is held by another user's program. Quellstow listens once it is "
                        "free, and then replaces its token.",
                        port));
  EXPECT_EQ(read_part(shared->config).token, old_token);

  listener.reset();
  const std::string replaced =
      fmt::format("Another user's program held port {}, so Quellstow replaced its token.", port);
  EXPECT_TRUE(wait_until([&] { return read_part(shared->problem) == replaced; }))
      << read_part(shared->problem).value_or("no problem");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("(another user's program holds it)"), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("another user's program held port {}: the token is replaced", port)),
            std::string::npos)
      << said;
  const std::string token = read_part(shared->config).token;
  EXPECT_NE(token, old_token);
  EXPECT_EQ(token.size(), 32u);
  auto saved = json::read(read_file_bytes(shared->config_path).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["token"], token);
  EXPECT_FALSE(platform::loopback_port_held_by_other_user(port));
}

}  // namespace
