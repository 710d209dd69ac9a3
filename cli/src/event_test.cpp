// Event mode of quellstow-run against a scripted server on loopback.
#include <chrono>
#include <fstream>

#include "common/hex.h"
#include "common/sign.h"
#include "wrapper_test_support.h"

using namespace wrapper_test;

namespace {

const std::string kToken = "3e9d1c0b7a6f5e4d3c2b1a0f9e8d7c6b";
const std::string kEvent =
    R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","cwd":"/tmp","prompt":"hi"})";

Reply no_content(const Request&) { return Reply{"HTTP/1.1 204 No Content\r\n\r\n"}; }

std::vector<std::string> event_args(std::uint16_t port, const ConfigHome& home) {
  return {"--event", std::to_string(port), "--settings-dir", (home.dir / "com.quellstow.app").string()};
}

// A PostToolUse event of about `bytes`.
std::string large_event(std::size_t bytes) {
  return R"({"session_id":"s1","hook_event_name":"PostToolUse","x":")" + std::string(bytes, 'a') + R"("})";
}

// The one request the server took is `sent`, whole.
void expect_taken_whole(ScriptedServer& server, const std::string& sent) {
  auto requests = server.taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), sent.size());
  EXPECT_TRUE(requests[0].body == sent);
}

std::string hex_of(std::string_view text) {
  return hex_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The event goes unchanged to /hook with the token from the settings folder named on the line
// (whatever XDG_CONFIG_HOME and HOME say), and the processes above the line with their names:
// here the test program, the line's parent.
TEST(EventMode, PostsTheEventWithTheTokenAndTheProcessesAboveIt) {
  ScriptedServer server(no_content);
  ConfigHome home;
  home.write_settings(server.port, kToken);
  Outcome o = run_wrapper(event_args(server.port, home), {}, kEvent);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  auto requests = server.taken();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.lines().front(), "POST /hook HTTP/1.1");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Quellstow-Token"), kToken);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kEvent.size()));
  EXPECT_EQ(r.body, kEvent);
  const std::string processes = r.header(kProcessesHeader);
  const std::string own = std::to_string(::getpid()) + ":";
  ASSERT_TRUE(processes.starts_with(own)) << processes;
  std::string stat;
  std::ifstream("/proc/self/stat") >> stat >> stat;  // "(name)"
  const std::string name = stat.substr(1, stat.size() - 2);
  EXPECT_NE(processes.find(":" + hex_of(name)), std::string::npos) << processes;
}

// A body of 20 MiB goes whole; one past the server's 32 MiB limit isn't sent at all.
TEST(EventMode, LargeBodiesGoWholeAndTooLargeOnesNotAtAll) {
  ScriptedServer server(no_content);
  ConfigHome home;
  home.write_settings(server.port, kToken);
  const std::string large = large_event(20u << 20);
  Outcome o = run_wrapper(event_args(server.port, home), {}, large);
  EXPECT_EQ(o.status, 0);
  const std::string too_large(32u << 20 | 1u, ' ');
  Outcome refused = run_wrapper(event_args(server.port, home), {}, too_large);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  expect_taken_whole(server, large);
}

// A program that takes the body slowly but steadily gets it whole, however long that takes
// (here about half a MiB a second, for more than the socket buffers hold: the line sees the
// bytes go, not only its socket becoming writable again); one that stops taking it ends the
// line soon after its buffers are full.
TEST(EventMode, ABodyGoesOnWhileTheProgramTakesIt) {
  const std::string large = large_event(4u << 20);
  {
    ScriptedServer server(no_content, std::chrono::milliseconds(100));
    ConfigHome home;
    home.write_settings(server.port, kToken);
    EXPECT_EQ(run_wrapper(event_args(server.port, home), {}, large).status, 0);
    expect_taken_whole(server, large);
  }
  ScriptedServer stopped(no_content);
  stopped.body_unread = true;
  ConfigHome home;
  home.write_settings(stopped.port, kToken);
  const auto started = std::chrono::steady_clock::now();
  Outcome o = run_wrapper(event_args(stopped.port, home), {}, large);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // Generous for a busy machine; a line that waited on a stopped program would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(stopped.connection_count(), 1);
}

// Whatever goes wrong: nothing printed, exit code 0, and a server that never answers (or a
// standard input that never ends) holds the line for about 2 s, not more.
TEST(EventMode, GivesUpSilently) {
  ScriptedServer server([](const Request&) { return kept_open(""); });
  ConfigHome home;
  home.write_settings(server.port, kToken);
  const std::string port = std::to_string(server.port);
  const std::string folder = (home.dir / "com.quellstow.app").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--event"}, std::vector<std::string>{"--event", port},
        std::vector<std::string>{"--event", port, "--settings-dir"},
        std::vector<std::string>{"--event", port, "--settings-dir", "relative/folder"},
        std::vector<std::string>{"--event", port, "--settings-dir", (home.dir / "none").string()},
        std::vector<std::string>{"--event", "x", "--settings-dir", folder}}) {
    SCOPED_TRACE(args.back());
    Outcome o = run_wrapper(args, in_home(home), kEvent);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  // The server takes the request and never answers.
  const auto started = std::chrono::steady_clock::now();
  Outcome o = run_wrapper({"--event", port, "--settings-dir", folder}, {}, kEvent);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // Standard input that stays open: the line gives up all the same.
  Wrapper held({"--event", port, "--settings-dir", folder}, {});
  const int writer = ::dup(held.in);  // kept open while the line runs
  Outcome open_input = held.finish();
  ::close(writer);
  EXPECT_EQ(open_input.status, 0);
  // Generous for a busy machine; without its own limit the line would wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(server.connection_count(), 1);
}

}  // namespace
