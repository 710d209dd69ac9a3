// Decide mode of quellstow-run against a scripted server on loopback.
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "common/sign.h"
#include "tests/support/support.h"
#include "wrapper_test_support.h"

using namespace wrapper_test;

namespace {

// The token written into each test's settings: the wrapper signs with it, and reply_mac signs
// replies with it unless told otherwise.
const std::string kToken = "5f0c1e9a7b3d4c2e8f6a1b0c9d8e7f6a";
// The permission request fed to the wrapper's standard input by default.
const std::string kRequest =
    R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash",)"
    R"("tool_input":{"command":"ls"}})";
// The answer most cases expect printed unchanged once its signature checks out.
const std::string kDecision =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

// Each run sends a nonce of its own in this header, and every reply MAC is computed over it, so a
// reply signed for one run fails in another.
std::string nonce_of(const Request& r) { return r.header("X-Quellstow-Nonce"); }

// Defaults to the run's token and the reply label; cases pass another key or label to build a MAC
// the wrapper must refuse.
std::string reply_mac(const Request& r, std::string_view body, const std::string& key = kToken,
                      std::string_view label = kReplyLabel) {
  return mac_hex(compute_mac(key, label, nonce_of(r), body));
}

// Headers come in already ending in CRLF, so the lone CRLF added after them is the blank line; for
// example, status "HTTP/1.1 204 No Content" with no headers and no body gives "HTTP/1.1 204 No
// Content\r\n\r\n".
std::string response(std::string_view status, const std::string& headers, std::string_view body) {
  return std::string(status) + "\r\n" + headers + "\r\n" + std::string(body);
}

// The headers of a correctly signed reply whose Content-Length matches the body, so the wrapper
// can stop reading as soon as the body is whole.
std::string framed(const Request& r, std::string_view body) {
  return "Content-Type: application/json\r\nX-Quellstow-Mac: " + reply_mac(r, body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
}

// Only the port goes on the command line, so the token has to come from the config.json that
// in_home(home) points the wrapper at.
Outcome decide(ScriptedServer& server, const ConfigHome& home, std::string_view input = kRequest) {
  return run_wrapper({"--decide", std::to_string(server.port)}, in_home(home),
                     input);
}

// One scripted reply; `printed` is the exact standard output expected, and empty means nothing may
// be printed.
struct ReplyCase {
  const char* name;
  std::function<Reply(const Request&)> reply;
  std::string printed;
};

std::vector<ReplyCase> reply_cases() {
  using R = const Request&;
  // Twelve bytes, with a Content-Length of 10 and a MAC over the first ten: the wrapper prints
  // "0123456789", so the declared length cuts the body.
  std::string ten_of_twelve = "0123456789AB";
  // 40 KB, so the answer cannot arrive in one small read and must be gathered whole.
  std::string plan(40 * 1024, 'p');
  std::string big = R"({"hookSpecificOutput":{"decision":{"plan":")" + plan + R"("}}})";
  return {
      {"signed 200", [](R r) { return Reply{response("HTTP/1.1 200 OK", framed(r, kDecision), kDecision)}; },
       kDecision},
      {"no reason phrase", [](R r) { return Reply{response("HTTP/1.1 200", framed(r, kDecision), kDecision)}; },
       kDecision},
      {"HTTP/1.0", [](R r) { return Reply{response("HTTP/1.0 200 OK", framed(r, kDecision), kDecision)}; },
       kDecision},
      {"two blanks before the code",
       [](R r) { return Reply{response("HTTP/1.1  200 OK", framed(r, kDecision), kDecision)}; }, ""},
      {"signed 204", [](R r) { return Reply{response("HTTP/1.1 204 No Content", framed(r, kDecision), kDecision)}; },
       ""},
      {"empty 204", [](R) { return Reply{"HTTP/1.1 204 No Content\r\n\r\n"}; }, ""},
      {"no MAC",
       [](R) {
         // A reply with no MAC header at all is never printed, even with a well-formed 200.
         return Reply{response("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(kDecision.size()) + "\r\n",
                               kDecision)};
       },
       ""},
      {"MAC of another token",
       [](R r) {
         // Signed with a key other than the run's token.
         return Reply{response("HTTP/1.1 200 OK", "X-Quellstow-Mac: " + reply_mac(r, kDecision, "other") + "\r\n",
                               kDecision)};
       },
       ""},
      {"MAC with the request label",
       [](R r) {
         // A MAC made with the request label must not pass as a reply MAC: the labels keep the two
         // directions apart.
         return Reply{response("HTTP/1.1 200 OK",
                               "X-Quellstow-Mac: " + reply_mac(r, kDecision, kToken, kRequestLabel) + "\r\n",
                               kDecision)};
       },
       ""},
      {"MAC of another nonce",
       [](R) {
         // Signed over a fixed nonce rather than the one this run sent.
         return Reply{response("HTTP/1.1 200 OK",
                               "X-Quellstow-Mac: " +
                                   mac_hex(compute_mac(kToken, kReplyLabel, std::string(32, 'a'), kDecision)) +
                                   "\r\n",
                               kDecision)};
       },
       ""},
      {"MAC over a changed body",
       [](R r) {
         // The MAC covers kDecision but a deny body is sent, so the check fails.
         return Reply{response("HTTP/1.1 200 OK", "X-Quellstow-Mac: " + reply_mac(r, kDecision) + "\r\n",
                               R"({"hookSpecificOutput":{"decision":{"behavior":"deny"}}})")};
       },
       ""},
      {"uppercase MAC",
       [](R r) {
         // The MAC is accepted in upper-case hex too; the expected output is kDecision.
         std::string mac = reply_mac(r, kDecision);
         for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Reply{response("HTTP/1.1 200 OK", "X-Quellstow-Mac: " + mac + "\r\n", kDecision)};
       },
       kDecision},
      {"two MAC headers, only the second right",
       [](R r) {
         // The first MAC header is all zeros and only the second is right, yet nothing is printed:
         // a repeated MAC header is refused rather than searched for a match.
         return Reply{response("HTTP/1.1 200 OK",
                               "X-Quellstow-Mac: " + std::string(64, '0') + "\r\nX-Quellstow-Mac: " +
                                   reply_mac(r, kDecision) + "\r\n",
                               kDecision)};
       },
       ""},
      {"names in any case, blanks around",
       [](R r) {
         // Header names match in any case, and blanks or tabs around names and values are trimmed.
         return Reply{response("HTTP/1.1 200 OK",
                               " content-LENGTH :  " + std::to_string(kDecision.size()) +
                                   " \r\nx-quellstow-mac\t:  " + reply_mac(r, kDecision) + "  \r\n",
                               kDecision)};
       },
       kDecision},
      {"Content-Length shorter than the body",
       [ten_of_twelve](R r) {
         return Reply{response("HTTP/1.1 200 OK",
                               "Content-Length: 10\r\nX-Quellstow-Mac: " + reply_mac(r, ten_of_twelve.substr(0, 10)) +
                                   "\r\n",
                               ten_of_twelve)};
       },
       "0123456789"},
      {"Content-Length longer than the body",
       [](R r) {
         // The declared length is one byte more than what is sent, so the body never completes and
         // nothing is printed.
         return Reply{response("HTTP/1.1 200 OK",
                               "Content-Length: " + std::to_string(kDecision.size() + 1) +
                                   "\r\nX-Quellstow-Mac: " + reply_mac(r, kDecision) + "\r\n",
                               kDecision)};
       },
       ""},
      {"Content-Length that doesn't parse takes everything",
       [](R r) {
         // The first Content-Length does not parse, and the later "3" is not used in its place:
         // the body is read up to the close, and the MAC over all of kDecision checks out.
         return Reply{response("HTTP/1.1 200 OK",
                               "Content-Length: 12x\r\nContent-Length: 3\r\nX-Quellstow-Mac: " +
                                   reply_mac(r, kDecision) + "\r\n",
                               kDecision)};
       },
       kDecision},
      {"no Content-Length takes everything",
       [](R r) { return Reply{response("HTTP/1.1 200 OK", "X-Quellstow-Mac: " + reply_mac(r, kDecision) + "\r\n", kDecision)}; },
       kDecision},
      {"chunked",
       [](R r) {
         // The chunk size is written in hex as HTTP expects, but the expected output is empty: a
         // chunked body is refused, not decoded.
         char size[16];
         std::snprintf(size, sizeof size, "%zx", kDecision.size());
         return Reply{response("HTTP/1.1 200 OK",
                               "Transfer-Encoding: chunked\r\nX-Quellstow-Mac: " + reply_mac(r, kDecision) + "\r\n",
                               std::string(size) + "\r\n" + kDecision + "\r\n0\r\n\r\n")};
       },
       ""},
      {"head not UTF-8",
       [](R r) {
         // The byte 0xE9 makes this head invalid UTF-8, and the reply is refused even though its
         // MAC and framing are right.
         return Reply{response("HTTP/1.1 200 OK", "X-Note: caf\xe9\r\n" + framed(r, kDecision), kDecision)};
       },
       ""},
      {"no blank line",
       [](R r) { return Reply{"HTTP/1.1 200 OK\r\nX-Quellstow-Mac: " + reply_mac(r, "") + "\r\n"}; }, ""},
      {"closed without a reply", [](R) { return no_reply(); }, ""},
      // The framed reply is whole: no need to wait for the server to close.
      {"connection left open",
       [](R r) { return kept_open(response("HTTP/1.1 200 OK", framed(r, kDecision), kDecision)); },
       kDecision},
      {"40 KB plan", [big](R r) { return Reply{response("HTTP/1.1 200 OK", framed(r, big), big)}; }, big},
  };
}

// Whatever the reply, the wrapper exits 0 with nothing on stderr and makes exactly one connection;
// only its standard output differs.
TEST(DecideMode, PrintsOnlyAReplySignedForThisRun) {
  for (const auto& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    ConfigHome home;
    home.write_settings(server.port, kToken);
    Outcome o = decide(server, home);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.printed);
    EXPECT_EQ(server.connection_count(), 1);
  }
}

TEST(DecideMode, SendsTheInputUnchangedWithAFreshSignedNonce) {
  // A byte that is not valid UTF-8 plus 100,000 more bytes, to show the body is forwarded byte for
  // byte, whatever its size or encoding.
  std::string input = std::string("{\"tool_input\":\"caf\xe9\"}\n") + std::string(100'000, 'x');
  // Picks the key by checking which one the request was signed with, so one server can answer both
  // runs.
  ScriptedServer server([](const Request& r) {
    // The key here is the one the second run names on its command line.
    std::string key = r.header("X-Quellstow-Mac") ==
                              mac_hex(compute_mac(kToken, kRequestLabel, nonce_of(r), r.body))
                          ? kToken
                          : "key-from-argv";
    std::string mac = mac_hex(compute_mac(key, kReplyLabel, nonce_of(r), kDecision));
    return Reply{response("HTTP/1.1 200 OK", "X-Quellstow-Mac: " + mac + "\r\n", kDecision)};
  });
  ConfigHome home;
  home.write_settings(server.port, kToken);
  std::string port = std::to_string(server.port);
  // "+0" before the port exercises parse_port's optional plus and a leading zero; the token comes
  // from config.json.
  Outcome first = run_wrapper({"--decide", "+0" + port}, in_home(home), input);
  // The key is given after the port, and the extra argument after it is ignored by decide_mode.
  Outcome second = run_wrapper({"--decide", port, "key-from-argv", "extra"},
                               in_home(home), input);
  EXPECT_EQ(first.out, kDecision);
  EXPECT_EQ(second.out, kDecision);
  auto requests = server.taken();
  ASSERT_EQ(requests.size(), 2u);
  const std::string keys[] = {kToken, "key-from-argv"};
  for (int i = 0; i < 2; ++i) {
    const Request& r = requests[i];
    std::string nonce = nonce_of(r);
    // 16 random bytes hex-encoded give 32 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
    // The exact head, in order, including the head MAC over the body's length that lets the server
    // accept the request before reading the body.
    std::vector<std::string> expected = {
        "POST /decide HTTP/1.1",
        "Host: 127.0.0.1:" + port,
        "Content-Type: application/json",
        "X-Quellstow-Nonce: " + nonce,
        "X-Quellstow-Mac: " + mac_hex(compute_mac(keys[i], kRequestLabel, nonce, input)),
        "X-Quellstow-Head-Mac: " +
            mac_hex(compute_mac(keys[i], kHeadLabel, nonce, std::to_string(input.size()))),
        "Content-Length: " + std::to_string(input.size()),
        "Connection: close",
    };
    EXPECT_EQ(r.lines(), expected);
    EXPECT_EQ(r.body, input);
  }
  // Every run draws a new nonce, so one run's signed reply can't be replayed to the next.
  EXPECT_NE(nonce_of(requests[0]), nonce_of(requests[1]));
}

TEST(DecideMode, GivesUpSilently) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{port}" stands for the server's port
    std::optional<std::string> config;
  };
  // A config that is valid on its own, so each case fails only for the reason its name gives.
  const std::string good = R"({"token":")" + kToken + R"(","port":1})";
  const std::vector<Case> cases = {
      {"--decide alone", {"--decide"}, good},
      {"port with a trailing letter", {"--decide", "{port}x"}, good},
      {"port above 65535", {"--decide", "65536"}, good},
      {"negative port", {"--decide", "-1"}, good},
      {"empty port", {"--decide", ""}, good},
      {"lone plus", {"--decide", "+"}, good},
      {"no config.json", {"--decide", "{port}"}, std::nullopt},
      {"broken config.json", {"--decide", "{port}"}, R"({"token":")"},
      {"token not a string", {"--decide", "{port}"}, R"({"token":5,"port":1})"},
      // What the program's own reader refuses in its file (it then sets the file aside).
      {"byte-order mark", {"--decide", "{port}"}, "\xEF\xBB\xBF" + good},
      {"a key twice", {"--decide", "{port}"}, R"({"token":")" + kToken + R"(","port":1,"port":2})"},
      {"port -0, a float", {"--decide", "{port}"}, R"({"token":")" + kToken + R"(","port":-0})"},
      {"nested past 128 levels", {"--decide", "{port}"},
       R"({"token":")" + kToken + R"(","port":1,"x":)" + std::string(128, '[') + std::string(128, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([](const Request&) { return Reply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
    ConfigHome home;
    if (c.config) home.write_config(*c.config);
    std::vector<std::string> args;
    for (auto a : c.args) {
      // "{port}" is six characters long, hence the 6.
      if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(server.port));
      args.push_back(a);
    }
    Outcome o = run_wrapper(args, in_home(home), kRequest);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // No connection is made: every one of these failures happens before connecting.
    EXPECT_EQ(server.connection_count(), 0);
  }
}

// The hook line names the settings folder: the token is found whatever XDG_CONFIG_HOME and
// HOME say in Claude Code's environment. A folder that isn't absolute is not looked up.
TEST(DecideMode, TakesTheTokenFromTheSettingsFolderNamed) {
  ScriptedServer server([](const Request& r) { return Reply{response("HTTP/1.1 200 OK", framed(r, kDecision), kDecision)}; });
  ConfigHome home;
  home.write_settings(server.port, kToken);
  const std::string folder = (home.dir / "com.quellstow.app").string();
  const std::string port = std::to_string(server.port);
  // No XDG_CONFIG_HOME, and a HOME that doesn't exist.
  Outcome named = run_wrapper({"--decide", port, "--settings-dir", folder}, {}, kRequest);
  EXPECT_EQ(named.out, kDecision);
  EXPECT_EQ(named.status, 0);
  // A relative folder, the flag with no folder after it, and an absolute folder with no settings
  // in it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--decide", port, "--settings-dir", "relative/folder"},
        std::vector<std::string>{"--decide", port, "--settings-dir"},
        std::vector<std::string>{"--decide", port, "--settings-dir", (home.dir / "elsewhere").string()}}) {
    SCOPED_TRACE(args.back());
    Outcome o = run_wrapper(args, in_home(home), kRequest);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
  }
  // Only the run that named the real folder reached the server.
  EXPECT_EQ(server.connection_count(), 1);
}

// Claude Code killed (or no longer reading the hook's output) while the answer is awaited:
// the wrapper closes its connection within about a second, so the desktop program drops the ask.
TEST(DecideMode, LeavesWhenNobodyReadsItsAnswer) {
  std::atomic<bool> asked{false};
  ScriptedServer server([&](const Request&) {
    asked = true;
    // Keeps the connection open and never answers, so the wrapper sits in its reply wait.
    return kept_open("");  // the answer never comes
  });
  ConfigHome home;
  home.write_settings(server.port, kToken);
  Wrapper w({"--decide", std::to_string(server.port)}, in_home(home));
  w.send_input(kRequest);
  // Waits until the request has arrived, so the wrapper is known to be waiting for the reply.
  ASSERT_TRUE(wait_until([&] { return asked.load(); }));
  // Still waiting while its reader is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int status = 0;
  // After 400 ms the wrapper is still running while its standard output has a reader.
  EXPECT_EQ(::waitpid(w.pid, &status, WNOHANG), 0);
  ::close(w.out);
  w.out = -1;
  // It leaves soon after (it looks every 250 ms), not at the end of its hour-long wait.
  pid_t done = 0;
  wait_until([&] { return (done = ::waitpid(w.pid, &status, WNOHANG)) != 0; });
  ASSERT_EQ(done, w.pid) << "still waiting after its reader went";
  // Leaving because nobody reads counts as a normal exit, with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(w.err);
  w.pid = -1;
}

TEST(DecideMode, ClosedPortPrintsNothing) {
  std::uint16_t port;
  {
    // The server closes when this scope ends, so its port no longer has a listener.
    ScriptedServer gone([](const Request&) { return Reply{}; });
    port = gone.port;
  }
  ConfigHome home;
  home.write_settings(port, kToken);
  Outcome o = run_wrapper({"--decide", std::to_string(port)}, in_home(home), kRequest);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// Another local user can take the port while Quellstow isn't running; neither the permission
// request nor the token may reach it.
TEST(Wrapper, SendsNothingToAnotherUsersListener) {
  // Switching the listener to another user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int port_pipe[2], count_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(count_pipe), 0);
  pid_t listener = ::fork();
  if (listener == 0) {
    // The listener runs under another user and group id, so the port belongs to someone other than
    // the test.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) || ::listen(fd, 8)) ::_exit(1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);
    // Tells the parent which port the listener got.
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) {
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      long total = 0;
      char buf[4096];
      // Read until the wrapper closes, or a second passes without a byte.
      for (pollfd p{conn, POLLIN, 0}; ::poll(&p, 1, 1000) > 0;) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
      }
      ::close(conn);
      // Reports the byte count of each connection to the parent.
      if (::write(count_pipe[1], &total, sizeof total) != sizeof total) ::_exit(1);
    }
  }
  ::close(port_pipe[1]);
  ::close(count_pipe[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  ConfigHome home;
  home.write_settings(port, kToken);
  Outcome asked = run_wrapper({"--decide", std::to_string(port)}, in_home(home), kRequest);
  // An ordinary command run through the wrapper still gets its exit status passed through.
  Outcome ran = run_wrapper({"sh", "-c", "exit 4"}, in_home(home));
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.out, "");
  EXPECT_EQ(ran.status, 4);  // the command runs all the same

  // Three connections (decide, running, finished), not a byte on any of them.
  std::vector<long> counts;
  // Reads one byte count for each of the three connections the two runs make.
  for (int i = 0; i < 3; ++i) {
    long n = -1;
    if (::read(count_pipe[0], &n, sizeof n) != sizeof n) break;
    counts.push_back(n);
  }
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  ::close(port_pipe[0]);
  ::close(count_pipe[0]);
  // Every connection reached the listener, and not one byte crossed any of them.
  EXPECT_EQ(counts, (std::vector<long>{0, 0, 0}));
}

}  // namespace
