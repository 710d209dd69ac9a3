/*
 * Tests the ping address rule, the request send_ping makes, its error texts, the ping message, and
 * ping_pass and the ping thread against local HTTP servers. OneShotServer answers a single request
 * and hands it back. PingServer answers every request with a status the test can change, and
 * collects the requests. PingFixture points the config at a PingServer with a five-minute delay
 * and lets a test set the idle time and which sessions need the user. Its pass runs one ping_pass
 * and returns the ping bodies and the number of state events it caused.
 */
#include "companions/ping.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>

#include "state/records/ask.h"
#include "tests/support/desktop_testing.h"
#include "tests/support/https_testing.h"
#include "tests/support/support.h"
#include "state/records/session.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(Ping, AddressRule) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The length floor is 9 bytes, the scheme is case-sensitive, and white space follows the Unicode
  // property. So U+0085, U+202F and U+3000 refuse the address, while the zero-width U+200B and a
  // non-ASCII letter do not.
  const Case cases[] = {
      {"", true},
      {"https://a", true},
      {"http://ab", true},
      {"https://ntfy.sh/my-topic", true},
      {"https://", false},
      {"http://a", false},
      {"http:/abcdefgh", false},
      {"HTTPS://ntfy.sh/x", false},
      {"ftp://ntfy.sh/x", false},
      {"https://ntfy.sh/a b", false},
      {"https://ntfy.sh/x\n", false},
      {"\thttps://ntfy.sh/x", false},
      {"https://ntfy.sh/\xC2\x85", false},      // U+0085
      {"https://ntfy.sh/\xE2\x80\xAF", false},  // U+202F
      {"https://ntfy.sh/\xE3\x80\x80", false},  // U+3000
      {"https://ntfy.sh/\xE2\x80\x8B", true},   // U+200B is not white space
      {"https://ntfy.sh/caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ping_url(c.url), c.ok) << c.url;
}

// A one-shot HTTP server on 127.0.0.1 that keeps the request it got and answers `reply`.
struct OneShotServer {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from construction, so url()
  // works and a client can connect before the thread reaches accept.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request;
  std::thread thread;

  explicit OneShotServer(std::string reply) {
    // The reply is captured by value, so the thread owns its copy.
    thread = std::thread([this, reply] {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // If accept fails, request stays empty.
      if (ec) return;
      asio::streambuf buf;
      // head counts the bytes up to and including the blank line. buf may already hold more than
      // that, including part of the body.
      std::size_t head = asio::read_until(socket, buf, "\r\n\r\n", ec);
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::size_t length = 0;
      auto at = text.find("Content-Length: ");
      // The body length comes from Content-Length. Without that header only the head is kept.
      if (at != std::string::npos) length = std::stoul(text.substr(at + 16));
      // Only what the body still lacks is read. With a head of 120, a length of 42 and 130 bytes
      // buffered, 32 more are read.
      if (buf.size() < head + length) asio::read(socket, buf, asio::transfer_exactly(head + length - buf.size()), ec);
      request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      asio::write(socket, asio::buffer(reply), ec);
    });
  }
  ~OneShotServer() {
    // Joining keeps the thread from outliving the members it writes.
    if (thread.joinable()) thread.join();
  }
  // The request, once the exchange is over.
  std::string wait() {
    // Joining first makes the thread's write of request visible here, and later calls return the
    // same text.
    if (thread.joinable()) thread.join();
    return request;
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/topic";
  }
};

TEST(Ping, SendsThePlainTextWithTitleAndTags) {
  OneShotServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(send_ping(server.url(), "Quellstow test: pings will look like this."));
  std::string request = server.wait();
  EXPECT_TRUE(request.starts_with("POST /topic HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nTitle: Quellstow\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nTags: ear\r\n"), std::string::npos) << request;
  // The User-Agent comes from the outbound client, not from send_ping.
  EXPECT_NE(request.find("\r\nUser-Agent: Quellstow/0.5.0\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
  // The body follows the blank line directly, with no content type before it.
  EXPECT_TRUE(request.ends_with("\r\n\r\nQuellstow test: pings will look like this.")) << request;
}

TEST(Ping, OverHttps) {
  // Every request gets 200 with a small JSON body, which send_ping accepts as success.
  TestHttpsServer server([](const SeenRequest&) { return TestAnswer{200, {}, "{\"id\":\"x\"}"}; });
  ASSERT_TRUE(send_ping(server.url("/topic"), "api needs you"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Header names are looked up in lower case.
  EXPECT_EQ(seen[0].header("title"), "Quellstow");
  EXPECT_EQ(seen[0].header("tags"), "ear");
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].body, "api needs you");
}

TEST(Ping, FailuresGiveTheirTexts) {
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto sent = send_ping(server.url(), "x");
    ASSERT_FALSE(sent);
    // A non-2xx status gives its code and reason in the error text.
    EXPECT_EQ(sent.error(), "it answered 404 Not Found");
  }
  // Each of these is refused before any request: empty, too short, and holding a space.
  for (const char* bad : {"", "https://", "https://a b"})
    EXPECT_EQ(send_ping(bad, "x").error(), "Set an https:// address first") << bad;
  // Nobody listens: the client's own description.
  std::string closed;
  {
    asio::io_context io;
    // The acceptor closes at the end of this scope, so its port is expected to have no listener
    // when the ping connects.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/t";
  }
  auto refused = send_ping(closed, "x");
  ASSERT_FALSE(refused);
  // Only a non-empty text is checked, since the wording is the client's own.
  EXPECT_FALSE(refused.error().empty());
}

TEST(Ping, TestPingClearsTheProblemOnlyOnSuccess) {
  testing_desktop::Fixture f;
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  f.shared->config.value.ping_url = server.url();
  f.shared->ping_problem.value = "The last ping failed: earlier";
  // A 200 with a body is a success, so the earlier problem must go.
  ASSERT_TRUE(ping_test(*f.shared));
  EXPECT_FALSE(read_part(f.shared->ping_problem));
  auto emitted = platform::take_emitted(f.shared->app);
  // Exactly one state event follows the cleared problem.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "state");
}

// Builds a session that needs the user, with the given id and name.
Session needing(const std::string& id, const std::string& name) {
  Session s;
  s.id = id;
  s.name = name;
  s.needsYou = true;
  return s;
}

AskView ask(const std::string& session, const std::string& tool, json::Value input) {
  AskView a;
  // Each ask gets a nonce derived from its session id.
  a.nonce = "n-" + session;
  a.sessionId = session;
  a.tool = tool;
  a.input = std::move(input);
  return a;
}

json::Value questions(json::Value first) {
  // Wraps the first question as {"questions": [first]}, the shape make_ping_text reads.
  return json::Value{{"questions", json::Value::array({std::move(first)})}};
}

TEST(Ping, MessageText) {
  Session plain = needing("s1", "api");
  Session busy = plain;
  busy.tool = Caption{"Bash", "npm test"};
  const std::string long_q(200, 'q');
  struct Case {
    const char* name;
    Session session;
    std::vector<AskView> asks;
    bool privacy;
    std::string text;
  };
  // Privacy wins over a question. A question gives its first non-blank line, trimmed, and 200
  // characters become 119 plus an ellipsis, 120 in all. A blank question still counts and leaves
  // nothing after "asks: ". Other sessions' asks and non-question asks fall through to the tool or
  // to the name alone.
  const Case cases[] = {
      {"privacy", busy, {ask("s1", "AskUserQuestion", questions({{"question", "Which?"}}))}, true,
       "A Claude session needs you"},
      {"question: first non-blank line, trimmed", busy,
       {ask("s1", "AskUserQuestion", questions({{"question", "  \r\n\t Which one?  \r\nmore"}}))},
       false, "api asks: Which one?"},
      {"question of 200 characters", plain,
       {ask("s1", "AskUserQuestion", questions({{"question", long_q}}))}, false,
       "api asks: " + std::string(119, 'q') + "\u2026"},
      {"blank question", plain,
       {ask("s1", "AskUserQuestion", questions({{"question", " \n "}}))}, false, "api asks: "},
      {"another session's question", busy,
       {ask("s2", "AskUserQuestion", questions({{"question", "Which?"}}))}, false,
       "api needs you \u00b7 Bash"},
      {"permission ask, current tool", busy, {ask("s1", "Bash", json::Value::object())}, false,
       "api needs you \u00b7 Bash"},
      {"no tool", plain, {}, false, "api needs you"},
      // The first question ask of the session decides, even without a usable question.
      {"first question ask has no text", plain,
       {ask("s1", "AskUserQuestion", questions({{"question", 5}})),
        ask("s1", "AskUserQuestion", questions({{"question", "Later?"}}))},
       false, "api needs you"},
      {"no questions", plain,
       {ask("s1", "AskUserQuestion", json::Value{{"questions", json::Value::array()}})}, false,
       "api needs you"},
      {"input not an object", plain, {ask("s1", "AskUserQuestion", "text")}, false, "api needs you"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_ping_text(c.session, c.asks, c.privacy), c.text) << c.name;
}

// An HTTP server on 127.0.0.1 that answers every request with `status` and keeps them.
struct PingServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex lock;
  std::vector<std::string> requests;
  // The status line sent back, changed through answer().
  std::string status = "204 No Content";
  std::thread thread;

  PingServer() {
    // The first accept is armed before io.run starts, so run has work and does not return at once.
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~PingServer() {
    // Stopping the io context ends run, so the join returns.
    io.stop();
    thread.join();
  }
  void accept() {
    // Each connection is handled whole inside the handler on the io thread, and accept() then
    // re-arms it. Requests are therefore served one at a time.
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      asio::streambuf buf;
      std::size_t head = asio::read_until(socket, buf, "\r\n\r\n", ec);
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::size_t length = 0;
      if (auto at = text.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(text.substr(at + 16));
      // The rest of the body is read only when reading the head did not fail.
      if (!ec && buf.size() < head + length)
        asio::read(socket, buf, asio::transfer_exactly(head + length - buf.size()), ec);
      std::string reply;
      {
        // The lock guards requests and status, which the test thread reaches through take and
        // answer.
        std::lock_guard guard(lock);
        requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        reply = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      asio::write(socket, asio::buffer(reply), ec);
      accept();
    });
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    // Hands over the collected requests and leaves the list empty for the next pass.
    return std::exchange(requests, {});
  }
  void answer(std::string s) {
    std::lock_guard guard(lock);
    status = std::move(s);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/alerts";
  }
};

struct PingFixture : testing_desktop::Fixture {
  PingServer server;
  std::unordered_set<std::string> pinged;
  std::uint64_t idle = 0;
  PingFixture() {
    shared->config.value.ping_url = server.url();
    // Five minutes is 300000 ms of idle time before a ping is due.
    shared->config.value.ping_after_minutes = 5;
  }
  void need(const std::string& id, bool on) {
    auto& sessions = shared->sessions.value;
    // A new session is named "proj-" plus its id, which is the name the bodies show.
    if (!sessions.count(id)) sessions[id] = needing(id, "proj-" + id);
    sessions[id].needsYou = on;
  }
  // One pass; the bodies of the pings it sent, and the number of `state` events.
  std::pair<std::vector<std::string>, int> pass() {
    // The idle callback returns the fixture's idle field, so a test sets idle time by assignment.
    ping_pass(*shared, pinged, [this] { return idle; });
    std::vector<std::string> bodies;
    for (auto& r : server.take()) {
      EXPECT_TRUE(r.starts_with("POST /alerts HTTP/1.1\r\n")) << r;
      EXPECT_NE(r.find("\r\nTitle: Quellstow\r\n"), std::string::npos) << r;
      EXPECT_NE(r.find("\r\nTags: ear\r\n"), std::string::npos) << r;
      EXPECT_EQ(r.find("Content-Type"), std::string::npos) << r;
      // The body is everything after the blank line.
      bodies.push_back(r.substr(r.find("\r\n\r\n") + 4));
    }
    int states = 0;
    for (auto& e : platform::take_emitted(shared->app)) {
      EXPECT_EQ(e.event, "state");
      // ping_pass's state events carry no label.
      EXPECT_EQ(e.label, "");
      ++states;
    }
    return {bodies, states};
  }
};

using Sent = std::pair<std::vector<std::string>, int>;

TEST(Ping, OnePingPerNeedsYouEpisodeOnceTheUserIsAway) {
  PingFixture f;
  f.need("a", true);
  // With idle 0 the five-minute delay is not yet met.
  EXPECT_EQ(f.pass(), Sent({}, 0));  // the user is at the keyboard
  f.idle = 299'999;
  // One millisecond short of 300000, so still no ping.
  EXPECT_EQ(f.pass(), Sent({}, 0));
  f.idle = 300'000;
  // An idle time equal to the delay sends.
  EXPECT_EQ(f.pass(), Sent({"proj-a needs you"}, 1));
  EXPECT_EQ(f.pass(), Sent({}, 0));  // one ping an episode
  // Do-not-disturb doesn't hold pings back.
  f.shared->config.value.quiet_until = now_ms() + 3'600'000;
  f.need("b", true);
  // a stays pinged, so only b gets a ping.
  EXPECT_EQ(f.pass(), Sent({"proj-b needs you"}, 1));
  // The episode ends when a pass sees the session no longer needing the user.
  f.need("a", false);
  EXPECT_EQ(f.pass(), Sent({}, 0));
  f.need("a", true);
  EXPECT_EQ(f.pass(), Sent({"proj-a needs you"}, 1));
  // A session that is gone ends its episode too.
  f.shared->sessions.value.erase("b");
  f.pass();
  // b's id left pinged once its session was gone, so only a remains.
  EXPECT_EQ(f.pinged, std::unordered_set<std::string>{"a"});
  // Two sessions in one pass: one request and one state event each.
  f.need("c", true);
  f.need("d", true);
  auto [bodies, states] = f.pass();
  // Sorted so the check does not depend on the order in which the sessions are visited.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"proj-c needs you", "proj-d needs you"}));
  EXPECT_EQ(states, 2);
}

// After a pass the thread sleeps until a change (nothing to wait for) or until the user will have
// been away long enough for a session that waits for its ping; the sessions wake it only while
// an address is set.
TEST(Ping, APassSaysWhatTheThreadWaitsFor) {
  PingFixture f;
  using Wait = std::optional<std::uint64_t>;
  f.shared->config.value.ping_url = "";
  f.need("a", true);
  // With no address nothing waits, and the thread is told not to follow sessions.
  EXPECT_EQ(ping_pass(*f.shared, f.pinged, [] { return 0; }), Wait());
  EXPECT_FALSE(f.shared->ping_follows_sessions);
  f.shared->config.value.ping_url = f.server.url();
  f.need("a", false);
  // With an address set but no session needing the user, nothing waits, yet sessions are followed.
  EXPECT_EQ(ping_pass(*f.shared, f.pinged, [] { return 0; }), Wait());
  EXPECT_TRUE(f.shared->ping_follows_sessions);
  f.need("a", true);
  f.idle = 100'000;
  EXPECT_EQ(f.pass(), Sent({}, 0));
  // 300000 - 100000 = 200000 ms left before a is due.
  EXPECT_EQ(ping_pass(*f.shared, f.pinged, [] { return 100'000; }), Wait(200'000));
  f.idle = 300'000;
  EXPECT_EQ(f.pass(), Sent({"proj-a needs you"}, 1));
  // Pinged: nothing left to wait for, and the idle time isn't asked.
  EXPECT_EQ(ping_pass(*f.shared, f.pinged, []() -> std::uint64_t {
              // Reached only if ping_pass reads the idle time, which it must not once a is pinged.
              ADD_FAILURE() << "the idle time was asked";
              return 0;
            }),
            Wait());
}

// The thread itself: asleep while no address is set, it pings once an address comes and then
// each session that comes to need the user, woken by the settings and the session model alone.
TEST(Ping, TheThreadPingsOnceAnAddressIsSetAndWhenASessionNeedsTheUser) {
  PingFixture f;
  f.shared->config.value.ping_url = "";
  // A delay of 0 makes any idle time enough, so pings follow each wake at once.
  f.shared->config.value.ping_after_minutes = 0;
  f.need("a", true);
  // Detached because run_ping_loop never returns. The lambda keeps its own shared_ptr to the
  // state.
  std::thread([shared = f.shared] { run_ping_loop(shared); }).detach();
  std::vector<std::string> seen;
  auto pinged = [&](std::size_t n) {
    return wait_until([&] {
      for (auto& r : f.server.take()) seen.push_back(r.substr(r.find("\r\n\r\n") + 4));
      return seen.size() >= n;
    });
  };
  {
    // Locked because the running thread reads the config.
    std::lock_guard guard(f.shared->config.lock);
    f.shared->config.value.ping_url = f.server.url();
  }
  wake_pings(*f.shared);
  ASSERT_TRUE(pinged(1));
  EXPECT_EQ(seen, std::vector<std::string>{"proj-a needs you"});
  // Waiting until the thread follows sessions makes the session change below one that wakes it.
  ASSERT_TRUE(wait_until([&] { return f.shared->ping_follows_sessions.load(); }));
  {
    // Locked because the thread reads the sessions.
    std::lock_guard guard(f.shared->sessions.lock);
    f.need("b", true);
  }
  wake_pings_for_sessions(*f.shared);
  ASSERT_TRUE(pinged(2));
  EXPECT_EQ(seen[1], "proj-b needs you");
}

TEST(Ping, NoAddressNoPingsButEpisodesStillEnd) {
  PingFixture f;
  f.shared->config.value.ping_after_minutes = 0;
  f.need("a", true);
  f.pass();
  // a was pinged at once because of the zero delay.
  ASSERT_EQ(f.pinged.size(), 1u);
  f.shared->config.value.ping_url = "";
  f.need("a", false);
  EXPECT_EQ(f.pass(), Sent({}, 0));
  // Without an address the episode still ends, and a leaves pinged.
  EXPECT_TRUE(f.pinged.empty());
  f.need("a", true);
  EXPECT_EQ(f.pass(), Sent({}, 0));
  // Without an address a session that needs the user again is not added to pinged.
  EXPECT_TRUE(f.pinged.empty());
}

TEST(Ping, AFailedPingSetsTheProblemAndIsNotRetried) {
  PingFixture f;
  f.shared->config.value.ping_after_minutes = 0;  // at once, even while the user types
  f.server.answer("500 Internal Server Error");
  f.need("a", true);
  // The failed request still reached the server and caused one state event.
  EXPECT_EQ(f.pass(), Sent({"proj-a needs you"}, 1));
  EXPECT_EQ(read_part(f.shared->ping_problem), "The last ping failed: it answered 500 Internal Server Error");
  // a stays in pinged after the failure, so it is not sent again.
  EXPECT_EQ(f.pass(), Sent({}, 0));
  // The next good ping of any session clears it.
  f.server.answer("200 OK");
  f.need("b", true);
  EXPECT_EQ(f.pass(), Sent({"proj-b needs you"}, 1));
  EXPECT_EQ(read_part(f.shared->ping_problem), std::nullopt);
  // An address the rule refuses (the settings file edited by hand) fails each due ping.
  f.shared->config.value.ping_url = "ftp://example.com/x";
  f.need("c", true);
  // No request reaches the server, yet the due ping counts as failed. It causes one state event
  // and sets the rule's text as the problem.
  EXPECT_EQ(f.pass(), Sent({}, 1));
  EXPECT_EQ(read_part(f.shared->ping_problem), "The last ping failed: Set an https:// address first");
}

}  // namespace
