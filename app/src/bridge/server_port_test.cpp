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

const std::string kOldToken = "00112233445566778899aabbccddeeff";

// A hook server started on `port` with kOldToken, its stderr captured.
std::shared_ptr<SharedState> start_on(std::uint16_t port, const TempDir& dir) {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config_path = dir.path / "config.json";
  shared->config.value.token = kOldToken;
  shared->config.value.port = port;
  testing::internal::CaptureStderr();
  start_hook_server(shared);
  return shared;
}

// Once the port is free the server binds it with a new token, saved to config.json, and the
// problem text and stderr say so (`held_line`: what stderr said of the holder).
void expect_new_token_once_bound(SharedState& shared, std::uint16_t port, std::string_view held_line) {
  const std::string replaced =
      fmt::format("Another user's program held port {}, so Quellstow replaced its token.", port);
  EXPECT_TRUE(wait_until([&] { return read_part(shared.problem) == replaced; }))
      << read_part(shared.problem).value_or("no problem");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(held_line), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("another user's program held port {}: the token is replaced", port)),
            std::string::npos)
      << said;
  const std::string token = read_part(shared.config).token;
  EXPECT_NE(token, kOldToken);
  EXPECT_EQ(token.size(), 32u);
  auto saved = json::read(read_file_bytes(shared.config_path).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["token"], token);
}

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
  auto shared = start_on(port, dir);
  EXPECT_EQ(read_part(shared->problem),
            fmt::format("Port {} is held by another user's program. Quellstow listens once it is "
                        "free, and then replaces its token.",
                        port));
  EXPECT_EQ(read_part(shared->config).token, kOldToken);

  listener.reset();
  expect_new_token_once_bound(*shared, port, "(another user's program holds it)");
  EXPECT_FALSE(platform::loopback_port_held_by_other_user(port));
}

// A listener of this user on 127.0.0.1 at an ephemeral port that, when told, hands the port to
// another user: the same process, become that user, closes its socket and listens on 0.0.0.0
// at once, so that nobody else can take the port in between.
struct HandedOverPort {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int go = -1, done = -1;

  explicit HandedOverPort(const wrapper_test::OtherUser& user) {
    int port_pipe[2], go_pipe[2], done_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(go_pipe) != 0 || ::pipe(done_pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      int own = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      if (::bind(own, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(own, 8) != 0) ::_exit(1);
      ::getsockname(own, reinterpret_cast<sockaddr*>(&at), &len);
      const std::uint16_t p = ntohs(at.sin_port);
      if (::write(port_pipe[1], &p, sizeof p) != sizeof p) ::_exit(1);
      char c;
      if (::read(go_pipe[0], &c, 1) != 1) ::_exit(1);
      if (!wrapper_test::become(user)) ::_exit(1);
      int others = ::socket(AF_INET, SOCK_STREAM, 0);
      at.sin_addr.s_addr = htonl(INADDR_ANY);
      ::close(own);
      c = ::bind(others, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(others, 8) == 0 ? 'y' : 'n';
      if (::write(done_pipe[1], &c, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(port_pipe[1]);
    ::close(go_pipe[0]);
    ::close(done_pipe[1]);
    if (::read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
    ::close(port_pipe[0]);
    go = go_pipe[1];
    done = done_pipe[0];
  }
  // True once another user listens on the port.
  bool hand_over() {
    char c = 'g';
    if (::write(go, &c, 1) != 1 || ::read(done, &c, 1) != 1) return false;
    return c == 'y';
  }
  ~HandedOverPort() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (go >= 0) ::close(go);
    if (done >= 0) ::close(done);
  }
};

// The user's own program holds the port at start, and another user's takes it after: the
// retries see whose program holds it each time, the problem text says so, and the token is
// replaced once the port is the program's.
TEST(ServerStart, APortAnotherUserTookAfterTheUsersOwnGetsANewTokenOnceBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto user = wrapper_test::other_user();
  ASSERT_TRUE(user) << "no user id is free";
  auto holder = std::make_unique<HandedOverPort>(*user);
  const std::uint16_t port = holder->port;
  ASSERT_NE(port, 0) << "the listener didn't start";
  EXPECT_FALSE(platform::loopback_port_held_by_other_user(port));

  TempDir dir("qs-port");
  auto shared = start_on(port, dir);
  EXPECT_TRUE(read_part(shared->problem).value_or("").starts_with(fmt::format("Port {} is in use.", port)))
      << read_part(shared->problem).value_or("no problem");

  ASSERT_TRUE(holder->hand_over()) << "the port was taken while it changed hands";
  EXPECT_TRUE(platform::loopback_port_held_by_other_user(port));
  const std::string held =
      fmt::format("Port {} is held by another user's program. Quellstow listens once it is "
                  "free, and then replaces its token.",
                  port);
  ASSERT_TRUE(wait_until([&] { return read_part(shared->problem) == held; }))
      << read_part(shared->problem).value_or("no problem");
  EXPECT_EQ(read_part(shared->config).token, kOldToken);

  holder.reset();
  expect_new_token_once_bound(*shared, port, "(another user's program holds it now)");
}

}  // namespace
