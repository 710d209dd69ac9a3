// The hook server, driven over loopback with a small client.
#include "bridge/server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>
#include <array>
#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bridge/asks.h"
#include "common/sign.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

#define QS_RUN_BINARY QS_BINARY_DIR "/quellstow-run"
#include "cli/src/wrapper_test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// What came back on a connection: a status, or 0 when the server closed it without one, or
// -1 when nothing came within the time limit.
struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool chunked = false;
};

struct Client {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  explicit Client(std::uint16_t port) { connect(port); }
  Client() = default;  // connected later
  void connect(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }
  // Reads one response (skipping an interim 100 unless `interim` is asked for).
  // The reply is waited for as long as `limit` (a short one looks for no reply).
  Answer receive(std::chrono::milliseconds limit = kLeastWait, bool interim = false) {
    Answer out;
    out.status = -1;
    auto parser = std::make_shared<http::response_parser<http::string_body>>();
    parser->body_limit(boost::none);
    bool done = false;
    http::async_read(socket, buffer, *parser, [&, parser](beast::error_code ec, std::size_t) {
        done = true;
        if (ec) {
          out.status = 0;
          return;
        }
        auto& res = parser->get();
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        out.chunked = res.chunked();
        for (const auto& f : res) {
          std::string name(f.name_string());
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          out.headers.emplace(std::move(name), std::string(f.value()));
        }
      });
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      socket.cancel();
      ioc.restart();
      ioc.run_for(1s);
      return Answer{-1, {}, {}, false};
    }
    if (out.status == 100 && !interim) return receive(limit);
    return out;
  }
  void close() {
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const auto& h : headers) out += h + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

std::string mac_of(std::string_view nonce, std::string_view body) {
  return mac_hex(compute_mac(kToken, kRequestLabel, nonce, body));
}

struct ServerTest : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::uint16_t port = 0;

  virtual ServerLimits limits() const { return {}; }

  void SetUp() override {
    shared->app = platform::make_recording_app();
    shared->config.value.token = std::string(kToken);
    auto bound = start_hook_server_on(shared, 0, limits());
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
    std::lock_guard guard(shared->config.lock);
    shared->config.value.port = port;
  }

  std::string host() const { return fmt::format("Host: 127.0.0.1:{}", port); }
  std::vector<std::string> hook_headers() const {
    return {host(), "Content-Type: application/json", fmt::format("X-Quellstow-Token: {}", kToken)};
  }
  std::string hook(std::string_view body, std::string_view target = "/hook") const {
    return request("POST", target, hook_headers(), body);
  }
  std::string decide_request(std::string_view body, std::string_view nonce = kNonce) const {
    return request("POST", "/decide",
                   {host(), "Content-Type: application/json",
                    fmt::format("X-Quellstow-Nonce: {}", nonce),
                    fmt::format("X-Quellstow-Mac: {}", mac_of(nonce, body)), "Connection: close"},
                   body);
  }
  // As quellstow-run sends it: the head signed too (its nonce and length). `length` announces
  // another length with the head's signature unchanged.
  std::string signed_decide_request(std::string_view body, std::string_view nonce,
                                    std::optional<std::size_t> length = std::nullopt) const {
    std::string out = request("POST", "/decide",
                              {host(), "Content-Type: application/json", fmt::format("X-Quellstow-Nonce: {}", nonce),
                               fmt::format("X-Quellstow-Mac: {}", mac_of(nonce, body)),
                               fmt::format("X-Quellstow-Head-Mac: {}",
                                           mac_hex(compute_mac(kToken, kHeadLabel, nonce, std::to_string(body.size())))),
                               "Connection: close"},
                              body);
    if (length) {
      auto at = out.find(fmt::format("Content-Length: {}", body.size()));
      out.replace(at, out.find('\r', at) - at, fmt::format("Content-Length: {}", *length));
    }
    return out;
  }
  Answer exchange(std::string_view bytes, std::chrono::milliseconds limit = kLeastWait) const {
    Client c(port);
    c.send(bytes);
    return c.receive(limit);
  }
  std::size_t ask_count() const { return read_part(shared->asks).size(); }
  // Waits until the asks list has `n` entries (the server thread works on its own).
  bool wait_for_asks(std::size_t n) const {
    return wait_until([&] { return ask_count() == n; }, kLeastWait, 10ms);
  }
  std::vector<platform::Emitted> events(std::string_view name) const {
    std::vector<platform::Emitted> out;
    for (auto& e : platform::take_emitted(shared->app))
      if (e.event == name) out.push_back(std::move(e));
    return out;
  }
  // The asks list is emitted after the asks lock is let go: waits for an emitted list that
  // `matches`.
  bool wait_for_list(const std::function<bool(const std::string&)>& matches) const {
    return wait_until([&] {
      for (const auto& e : events("asks"))
        if (matches(e.payload)) return true;
      return false;
    }, kLeastWait, 10ms);
  }
};

TEST_F(ServerTest, RefusesWhatFailsTheChecksInOrder) {
  const std::string ok = "Content-Type: application/json";
  const std::string token = fmt::format("X-Quellstow-Token: {}", kToken);
  const std::string h = host();
  const std::string body = R"({"hook_event_name":"Notification","session_id":"s"})";
  const std::string mac = fmt::format("X-Quellstow-Mac: {}", mac_of(kNonce, body));
  // A signed request is taken once: the one in capitals signs a nonce of its own.
  const std::string other_nonce = "fedcba9876543210";
  std::string upper_mac = fmt::format("X-Quellstow-Mac: {}", mac_of(other_nonce, body));
  for (std::size_t i = 17; i < upper_mac.size(); ++i)
    upper_mac[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_mac[i])));
  const std::string nonce = fmt::format("X-Quellstow-Nonce: {}", kNonce);
  struct Case {
    std::string what;
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET, wrong Host", "GET", "/hook", {"Host: example.com", ok, token}, body, 404},
      {"query", "POST", "/hook?x=1", {h, ok, token}, body, 404},
      {"trailing slash", "POST", "/hook/", {h, ok, token}, body, 404},
      {"capital", "POST", "/Hook", {h, ok, token}, body, 404},
      {"absolute form", "POST", fmt::format("http://127.0.0.1:{}/hook", port), {h, ok, token}, body, 404},
      {"lower-case method", "post", "/hook", {h, ok, token}, body, 404},
      {"host name", "POST", "/hook", {fmt::format("Host: localhost:{}", port), ok, token}, body, 403},
      {"IPv6 loopback", "POST", "/hook", {fmt::format("Host: [::1]:{}", port), ok, token}, body, 403},
      {"leading zero", "POST", "/hook", {fmt::format("Host: 127.0.0.1:0{}", port), ok, token}, body, 403},
      {"no Host", "POST", "/hook", {ok, token}, body, 403},
      {"two Hosts, the second right", "POST", "/hook", {"Host: 127.0.0.1:1", h, ok, token}, body, 400},
      {"two Hosts, the first right", "POST", "/hook", {h, "Host: 127.0.0.1:1", ok, token}, body, 400},
      {"two Hosts, both right", "POST", "/decide", {h, h, ok, nonce, mac}, body, 400},
      {"wrong Host before wrong token", "POST", "/hook", {"Host: x", ok}, body, 403},
      {"no token", "POST", "/hook", {h, ok}, body, 401},
      {"wrong token", "POST", "/hook", {h, ok, "X-Quellstow-Token: 0123456789abcdef0123456789abcdeX"}, body, 401},
      {"short token", "POST", "/hook", {h, ok, "X-Quellstow-Token: 0123"}, body, 401},
      {"token before content type", "POST", "/activity", {h, "Content-Type: text/plain"}, body, 401},
      {"token name in lower case", "POST", "/hook", {h, ok, fmt::format("x-quellstow-token: {}", kToken)}, body, 204},
      {"charset parameter", "POST", "/hook", {h, "Content-Type: application/json; charset=utf-8", token}, body, 204},
      {"parameter after a space", "POST", "/hook", {h, "Content-Type: application/json ;charset=utf-8", token}, body, 204},
      {"content type in capitals", "POST", "/hook", {h, "Content-Type: APPLICATION/JSON", token}, body, 415},
      {"longer subtype", "POST", "/hook", {h, "Content-Type: application/jsonx", token}, body, 415},
      {"JSON sequence", "POST", "/decide", {h, "Content-Type: application/json-seq", nonce, mac}, body, 415},
      {"text/plain", "POST", "/hook", {h, "Content-Type: text/plain", token}, body, 415},
      {"no content type", "POST", "/hook", {h, token}, body, 415},
      {"not JSON", "POST", "/hook", {h, ok, token}, "{\"a\":", 400},
      {"two values", "POST", "/hook", {h, ok, token}, "{} {}", 400},
      {"empty body", "POST", "/hook", {h, ok, token}, "", 400},
      {"empty array", "POST", "/hook", {h, ok, token}, "[]", 204},
      {"activity", "POST", "/activity", {h, ok, token}, R"({"id":"x","state":"nothing"})", 204},
      {"decide: no nonce", "POST", "/decide", {h, ok, mac}, body, 401},
      {"decide: nonce of 15 bytes", "POST", "/decide",
       {h, ok, "X-Quellstow-Nonce: 0123456789abcde",
        fmt::format("X-Quellstow-Mac: {}", mac_of("0123456789abcde", body))}, body, 401},
      {"decide: no MAC", "POST", "/decide", {h, ok, nonce}, body, 401},
      {"decide: MAC of another body", "POST", "/decide", {h, ok, nonce, fmt::format("X-Quellstow-Mac: {}", mac_of(kNonce, "{}"))}, body, 401},
      {"decide: wrong Host", "POST", "/decide", {"Host: 127.0.0.1", ok, nonce, mac}, body, 403},
      {"decide: no token needed", "POST", "/decide", {h, ok, nonce, mac}, body, 204},
      {"decide: MAC in capitals", "POST", "/decide", {h, ok, "X-Quellstow-Nonce: " + other_nonce, upper_mac}, body, 204},
      {"decide: taken already", "POST", "/decide", {h, ok, nonce, mac}, body, 401},
      {"decide: not JSON", "POST", "/decide",
       {h, ok, "X-Quellstow-Nonce: 0011223344556677", fmt::format("X-Quellstow-Mac: {}", mac_of("0011223344556677", "{"))}, "{", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = exchange(request(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.body.empty());
  }
}

TEST_F(ServerTest, SendsContinueOnlyAfterTheHeadPassed) {
  const std::string body = "[]";
  auto head = [&](std::string token) {
    return fmt::format(
        "POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\nX-Quellstow-Token: "
        "{}\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
        host(), token, body.size());
  };
  Client good(port);
  good.send(head(std::string(kToken)));
  EXPECT_EQ(good.receive(10s, true).status, 100);
  good.send(body);
  EXPECT_EQ(good.receive().status, 204);

  Client bad(port);
  bad.send(head("wrong"));
  EXPECT_EQ(bad.receive(10s, true).status, 401);
}

TEST_F(ServerTest, ServesSeveralRequestsOnOneConnection) {
  Client c(port);
  for (int i = 0; i < 3; ++i) {
    c.send(hook("{}"));
    EXPECT_EQ(c.receive().status, 204);
  }
}

TEST_F(ServerTest, HoldsAsksWhileServingOthersThenReleasesAndDecides) {
  const std::string bash =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","prompt_id":"p1","tool_name":"Bash","tool_input":{"command":"rm -rf build"},"permission_suggestions":[{"type":"addRules"}]})";
  Client first(port), second(port);
  first.send(decide_request(bash, "aaaaaaaaaaaaaaaa"));
  second.send(decide_request(bash, "bbbbbbbbbbbbbbbb"));
  std::string shown;
  ASSERT_TRUE(wait_for_list([&](const std::string& list) {
    shown = list;
    return list.find("bbbbbbbbbbbbbbbb") != std::string::npos;
  }));
  EXPECT_EQ(shown,
            R"([{"nonce":"aaaaaaaaaaaaaaaa","sessionId":"s1","tool":"Bash","input":{"command":"rm -rf build"},"suggestions":[{"type":"addRules"}]},)"
            R"({"nonce":"bbbbbbbbbbbbbbbb","sessionId":"s1","tool":"Bash","input":{"command":"rm -rf build"},"suggestions":[{"type":"addRules"}]}])");

  // Other requests go on while both wait.
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"PreToolUse","session_id":"s2"})")).status, 204);
  EXPECT_EQ(first.receive(200ms).status, -1);

  // The user answers the first on the island, from another thread.
  std::thread([&] {
    std::lock_guard guard(shared->asks.lock);
    ASSERT_TRUE(decide(shared->asks.value, kToken, "aaaaaaaaaaaaaaaa", "always", nullptr));
  }).join();
  Answer decided = first.receive();
  EXPECT_EQ(decided.status, 200);
  EXPECT_EQ(decided.body,
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules"}]}}})");
  EXPECT_EQ(decided.headers["content-type"], "application/json");
  EXPECT_EQ(decided.headers["content-length"], std::to_string(decided.body.size()));
  EXPECT_TRUE(verify_mac(kToken, kReplyLabel, "aaaaaaaaaaaaaaaa", decided.body,
                         decided.headers["x-quellstow-mac"]));

  // The session moves on: its turn stops, and the second is released with an empty 204.
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1"})")).status, 204);
  Answer released = second.receive();
  EXPECT_EQ(released.status, 204);
  EXPECT_TRUE(released.body.empty());
  EXPECT_EQ(ask_count(), 0u);
}

TEST_F(ServerTest, AnswersAnApprovedPlanOf40KBWhole) {
  std::string plan = "# Plan\n";
  while (plan.size() < 40 * 1024) plan += "- step with \"quotes\" and ünïcode\n";
  json::Value payload = {{"hook_event_name", "PermissionRequest"},
                         {"session_id", "s1"},
                         {"tool_name", "ExitPlanMode"},
                         {"tool_input", {{"plan", plan}}}};
  Client c(port);
  c.send(decide_request(json::write(payload)));
  ASSERT_TRUE(wait_for_asks(1));
  {
    std::lock_guard guard(shared->asks.lock);
    ASSERT_TRUE(decide(shared->asks.value, kToken, kNonce, "allow", nullptr));
  }
  Answer a = c.receive();
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.chunked);
  EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
  EXPECT_GT(a.body.size(), 40u * 1024);
  EXPECT_TRUE(verify_mac(kToken, kReplyLabel, kNonce, a.body, a.headers["x-quellstow-mac"]));
  auto decision = json::read(a.body);
  ASSERT_TRUE(decision);
  EXPECT_EQ((*decision)["hookSpecificOutput"]["decision"]["updatedInput"]["plan"], plan);
}

TEST_F(ServerTest, AClientThatLeavesReleasesItsAsk) {
  const std::string body =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_input":{}})";
  {
    Client c(port);
    c.send(decide_request(body));
    ASSERT_TRUE(wait_for_list([](const std::string& list) { return list != "[]"; }));
    c.close();
  }
  ASSERT_TRUE(wait_for_list([](const std::string& list) { return list == "[]"; }));
  EXPECT_EQ(ask_count(), 0u);
  EXPECT_TRUE(events("asks").empty());
  std::lock_guard guard(shared->asks.lock);
  auto late = decide(shared->asks.value, kToken, kNonce, "allow", nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Claude isn't waiting for this any more");
}

TEST_F(ServerTest, AHeldRequestDroppedUnansweredGets500) {
  Client c(port);
  c.send(decide_request(R"({"session_id":"s1","tool_name":"Bash"})"));
  ASSERT_TRUE(wait_for_asks(1));
  {
    std::lock_guard guard(shared->asks.lock);
    shared->asks.value.clear();
  }
  Answer a = c.receive();
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.empty());
}

TEST_F(ServerTest, PrivacyAnswersDecideAtOnce) {
  shared->config.value.privacy = true;
  EXPECT_EQ(exchange(decide_request(R"({"session_id":"s1","tool_name":"Bash"})")).status, 204);
  EXPECT_EQ(ask_count(), 0u);
}

TEST_F(ServerTest, RecordsActivities) {
  auto post = [&](std::string_view body) { return exchange(hook(body, "/activity")).status; };
  EXPECT_EQ(post(R"({"id":"r1","state":"running","command":"npm run build","cwd":"/home/u/app"})"), 204);
  auto running = events("activities");
  ASSERT_EQ(running.size(), 1u);
  auto list = *json::read(running[0].payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "r1");
  EXPECT_EQ(list[0]["command"], "npm run build");
  EXPECT_TRUE(list[0]["endedMs"].is_null());

  EXPECT_EQ(post(R"({"id":"r1","state":"finished","exit_code":0})"), 204);
  auto finished = events("activities");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ((*json::read(finished[0].payload))[0]["exitCode"], 0);

  // Bodies that change nothing are still answered 204 and send nothing.
  EXPECT_EQ(post(R"({"id":"r1","state":"finished","exit_code":3})"), 204);
  EXPECT_EQ(post("[1,2]"), 204);
  EXPECT_TRUE(events("activities").empty());
}

TEST_F(ServerTest, SecondServerOnTheSamePortReportsTheProblem) {
  start_hook_server(shared);
  auto problem = read_part(shared->problem);
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, fmt::format("Port {} is in use. Is Quellstow already running? "
                                  "(Address already in use (os error 98))",
                                  port));
  // The first one still serves.
  EXPECT_EQ(exchange(hook("{}")).status, 204);
}

TEST(ServerCapture, WritesEachHookBodyNumberedAfterWhatTheFolderHeld) {
  TempDir capture("quellstow-capture");
  const auto& dir = capture.path;
  for (int i = 0; i < 5; ++i) std::ofstream(dir / fmt::format("old-{}", i)) << "x";
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.token = std::string(kToken);
  auto port = [&] {
    EnvVar capture_dir("QUELLSTOW_CAPTURE_DIR", dir.c_str());
    return start_hook_server_on(shared, 0);
  }();
  ASSERT_TRUE(port);
  shared->config.value.port = *port;
  for (std::string_view body : {R"([])", R"({"hook_event_name":"PreCompact","b":[1]})",
                                R"({"hook_event_name":"Pre-Compact"})"}) {
    Client c(*port);
    c.send(request("POST", "/hook",
                   {fmt::format("Host: 127.0.0.1:{}", *port), "Content-Type: application/json",
                    fmt::format("X-Quellstow-Token: {}", kToken)},
                   body));
    ASSERT_EQ(c.receive().status, 204);
  }
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(dir / "06-Unknown.json"), "[]\n");
  EXPECT_EQ(slurp(dir / "07-PreCompact.json"),
            "{\n  \"hook_event_name\": \"PreCompact\",\n  \"b\": [\n    1\n  ]\n}\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "08-Unknown.json"));
}

// Hostile and broken clients get a refusal or a closed connection, and the server goes on.
TEST_F(ServerTest, SurvivesHostileClients) {
  const std::string h = host();
  const std::string token = fmt::format("X-Quellstow-Token: {}", kToken);
  auto status_of = [&](std::string bytes) { return exchange(bytes).status; };
  // A refusal with 400, or a connection closed without a reply (0); never no reaction (-1).
  auto refused = [](int status) { return status == 0 || status == 400; };

  // Not HTTP at all, and heads that break the rules.
  EXPECT_TRUE(refused(status_of(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11))));
  EXPECT_TRUE(refused(status_of("POST /hook HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n")));
  EXPECT_TRUE(refused(status_of("POST /hook HTTP/9.9\r\n\r\n")));
  EXPECT_TRUE(refused(status_of("POST /hook HTTP/1.1\r\n" + h + "\r\nX-Big: " +
                                std::string(100'000, 'a') + "\r\n\r\n")));
  EXPECT_TRUE(refused(status_of("POST /hook HTTP/1.1\r\n" + h +
                                "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")));
  EXPECT_EQ(status_of(request("POST", "/hook", {"Host: evil.example", "Content-Type: application/json", token}, "{}")), 403);
  EXPECT_EQ(status_of(request("POST", "/hook", {h, "Content-Type: application/json"}, "{}")), 401);
  EXPECT_EQ(status_of(request("POST", "/hook", {h, "Content-Type: text/json", token}, "{}")), 415);

  // Bodies: cut short, over the limit (announced or sent), not JSON, too deep, bad UTF-8.
  {
    Client c(port);
    c.send(fmt::format("POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n{}\r\n"
                       "Content-Length: 100\r\n\r\n{{\"a\":",
                       h, token));
    c.socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(refused(c.receive().status));
  }
  // Bodies announced over their route's limit are refused before they are read.
  for (auto [target, length, status] : {std::tuple{"/hook", 40'000'000, 400},
                                        {"/activity", (4 << 20) + 1, 400},
                                        {"/decide", (8 << 20) + 1, 401}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(status_of(fmt::format("POST {} HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n{}"
                                    "\r\nContent-Length: {}\r\n\r\n",
                                    target, h, token, length)),
              status);
  }
  EXPECT_EQ(status_of(fmt::format("POST /decide HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n"
                                  "X-Quellstow-Nonce: {}\r\nX-Quellstow-Mac: {}\r\n"
                                  "Content-Length: 40000000\r\n\r\n",
                                  h, kNonce, mac_of(kNonce, ""))),
            401);
  {
    Client c(port);
    c.send(fmt::format("POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n{}\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n",
                       h, token));
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
    for (int i = 0; i < 34; ++i) c.send(chunk);
    c.send("0\r\n\r\n");
    EXPECT_EQ(c.receive().status, 400);
  }
  EXPECT_EQ(status_of(request("POST", "/hook", hook_headers(), "hello")), 400);
  EXPECT_EQ(status_of(request("POST", "/hook", hook_headers(),
                              std::string(100'000, '[') + std::string(100'000, ']'))),
            400);
  EXPECT_EQ(status_of(request("POST", "/hook", hook_headers(), "{\"a\":\"\xff\xfe\"}")), 400);

  // A client that stops in the middle of its body is timed out (below), and meanwhile others
  // get their answers (shown apart, against a server that doesn't time it out meanwhile).
  Client stalled(port);
  stalled.send(fmt::format("POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n{}\r\n"
                           "Content-Length: 1000\r\n\r\n{{\"session_id\":",
                           h, token));
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Stop","session_id":"s"})")).status, 204);

  // A flood of idle connections, more than the server takes at once (4,096): the oldest make
  // room, and a real request gets through. Both ends live in this process, so the flood needs
  // about twice its size in descriptors: the soft limit (1024 by default) is raised toward the
  // hard one for it (the server raised it already when it started).
  {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 16384) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 16384 : std::min<rlim_t>(files.rlim_max, 16384);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> flood;
    auto endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < 4600; ++i) {
      flood.push_back(std::make_unique<tcp::socket>(ioc));
      flood.back()->async_connect(endpoint, [](beast::error_code) {});
    }
    ioc.run_for(3s);
    EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"s"})")).status, 204);
  }
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"s"})")).status, 204);
  EXPECT_TRUE(refused(stalled.receive().status));  // timed out meanwhile
}

TEST_F(ServerTest, AnswersHttp10InKindAndReadsOnlyChunkedBodies) {
  const std::string body = R"({"hook_event_name":"Notification","session_id":"s"})";
  auto http10 = [&](std::string_view connection) {
    std::string out = "POST /hook HTTP/1.0\r\n";
    for (const auto& h : hook_headers()) out += h + "\r\n";
    if (!connection.empty()) out += fmt::format("Connection: {}\r\n", connection);
    return out + fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  };
  {
    Client c(port);
    c.send(http10("keep-alive"));
    Answer a = c.receive();
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers["connection"], "keep-alive");
    c.send(http10("keep-alive"));
    EXPECT_EQ(c.receive().status, 204);
    c.send(http10(""));
    a = c.receive();
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers.count("connection"), 0u);  // HTTP/1.0 closes by default
    EXPECT_EQ(c.receive(2s).status, 0);             // and the server closed it
  }
  auto chunked = [&](std::vector<std::string> codings) {
    std::string out = "POST /hook HTTP/1.1\r\n";
    for (const auto& h : hook_headers()) out += h + "\r\n";
    for (const auto& coding : codings) out += "Transfer-Encoding: " + coding + "\r\n";
    return out + fmt::format("\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };
  EXPECT_EQ(exchange(chunked({"chunked"})).status, 204);
  EXPECT_EQ(exchange(chunked({"Chunked "})).status, 204);
  EXPECT_EQ(exchange(chunked({"gzip, chunked"})).status, 400);
  EXPECT_EQ(exchange(chunked({"gzip", "chunked"})).status, 400);
  EXPECT_EQ(exchange(chunked({"identity, chunked"})).status, 400);
}

// A server that reads a request for as long as a test may take, however loaded the machine:
// what a slow client holds stays held until the test lets go.
constexpr auto kPatientRead = std::chrono::milliseconds(std::chrono::minutes(10));

// A client that stops in the middle of its body holds up nobody else.
struct PatientServerTest : ServerTest {
  ServerLimits limits() const override {
    return ServerLimits{.least_read_time = kPatientRead, .read_time = kPatientRead};
  }
};

// Once its session is known; until then any session's event may be its own, for a moment: a
// body that doesn't name its session at its start soon holds up nobody either.
TEST_F(PatientServerTest, AStalledClientHoldsUpNobodyElse) {
  for (std::string_view start : {R"({"session_id":"stalled",)", R"({"hook_event_name":"Stop",)"}) {
    SCOPED_TRACE(start);
    Client stalled(port);
    stalled.send(fmt::format("POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n"
                             "X-Quellstow-Token: {}\r\nContent-Length: 1000\r\n\r\n{}",
                             host(), kToken, start));
    EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Stop","session_id":"s"})")).status, 204);
    EXPECT_EQ(stalled.receive(200ms).status, -1);  // still being read
  }
}

// A server that takes on little at once, so its bounds show with a handful of clients.
struct BoundedServerTest : ServerTest {
  ServerLimits limits() const override {
    return ServerLimits{.max_connections = 4, .max_held = 2, .max_buffered = 1000,
                        .max_unverified = 1000, .least_read_time = kPatientRead,
                        .read_time = kPatientRead};
  }
};

// Arrival is when a request's head came: a Stop sent while its turn's large prompt is still
// coming waits for it, and another session's event goes on once the prompt's session is
// peeked from its first bytes. A body whose session stands past its first 4 KiB holds up
// no later event once those are in (Claude Code names the session first).
TEST_F(PatientServerTest, EventsWaitForEarlierBodiesStillComing) {
  std::string filler;
  for (int i = 0; filler.size() < 200'000; ++i) filler += fmt::format(",\"k{}\":0", i);
  for (bool peekable : {true, false}) {
    SCOPED_TRACE(peekable ? "session first" : "session last");
    const std::string id = peekable ? "first" : "last";
    const std::string event = R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1")";
    const std::string body = peekable ? fmt::format(R"({{"session_id":"{}",{}{}}})", id, event, filler)
                                      : fmt::format(R"({{{}{},"session_id":"{}"}})", event, filler, id);
    const std::string bytes = hook(body);
    const std::size_t cut = bytes.size() - 100;
    Client large(port);
    large.send(bytes.substr(0, cut));
    ASSERT_TRUE(wait_until([&] {
      int unsent = -1;
      return ioctl(large.socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    }));
    std::this_thread::sleep_for(300ms);
    Client stop(port), other(port);
    stop.send(hook(fmt::format(R"({{"session_id":"{}","hook_event_name":"Stop","prompt_id":"p1"}})", id)));
    other.send(hook(fmt::format(R"({{"session_id":"other-{}","hook_event_name":"UserPromptSubmit","prompt_id":"q"}})", id)));
    EXPECT_EQ(other.receive().status, 204);
    if (!peekable) {
      // Its session's own Stop doesn't wait for it either: the order is lost for such a body.
      EXPECT_EQ(stop.receive().status, 204);
      EXPECT_EQ(large.receive(1ms).status, -1);  // still being read
      large.send(bytes.substr(cut));
      EXPECT_EQ(large.receive().status, 204);
      continue;
    }
    EXPECT_EQ(stop.receive(300ms).status, -1);
    large.send(bytes.substr(cut));
    EXPECT_EQ(large.receive().status, 204);
    EXPECT_EQ(stop.receive().status, 204);
    std::lock_guard guard(shared->sessions.lock);
    ASSERT_TRUE(shared->sessions.value.contains(id));
    EXPECT_FALSE(shared->sessions.value.at(id).working);
    EXPECT_TRUE(shared->sessions.value.at("other-" + id).working);
  }
}

TEST_F(BoundedServerTest, HeldAsksLeaveRoomForHooks) {
  const std::string ask =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","prompt_id":"p1","tool_name":"Bash","tool_input":{"command":"make"}})";
  Client first(port), second(port);
  first.send(decide_request(ask, "aaaaaaaaaaaaaaaa"));
  second.send(decide_request(ask, "bbbbbbbbbbbbbbbb"));
  ASSERT_TRUE(wait_for_asks(2));
  // A third is refused at once, cleanly; hooks still get through, and the Stop that ends the
  // turn releases the two held ones.
  EXPECT_EQ(exchange(decide_request(ask, "cccccccccccccccc")).status, 503);
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"s2"})")).status, 204);
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1"})")).status, 204);
  EXPECT_EQ(first.receive().status, 204);
  EXPECT_EQ(second.receive().status, 204);
  Client again(port);
  again.send(decide_request(ask, "dddddddddddddddd"));
  EXPECT_TRUE(wait_for_asks(1));
}

TEST_F(BoundedServerTest, BodiesBeingReadShareOneBudget) {
  const std::string token = fmt::format("X-Quellstow-Token: {}", kToken);
  auto head = [&](std::size_t length) {
    return fmt::format("POST /hook HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n{}\r\n"
                       "Content-Length: {}\r\n\r\n",
                       host(), token, length);
  };
  std::string big = R"({"hook_event_name":"Notification","session_id":"s","pad":")";
  big += std::string(800 - big.size() - 2, 'x') + "\"}";
  Client slow(port);
  slow.send(head(big.size()) + big.substr(0, 100));
  // The slow body holds 800 of the 1,000 bytes: another 800 can't be taken on, 100 can.
  EXPECT_EQ(exchange(head(big.size()) + big).status, 503);
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"t"})")).status, 204);
  slow.send(big.substr(100));
  EXPECT_EQ(slow.receive().status, 204);
  EXPECT_EQ(exchange(head(big.size()) + big).status, 204);
}

// Nothing can authenticate a /decide body before it is read, so /decide bodies draw on a budget
// of their own: clients without the token that announce large ones and trickle them take no
// room from /hook.
TEST_F(BoundedServerTest, UnsignedBodiesTakeNoRoomFromHooks) {
  auto decide_head = [&](std::size_t length) {
    return fmt::format("POST /decide HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{{",
                       host(), length);
  };
  Client trickling(port);
  trickling.send(decide_head(900));
  // Its 900 bytes fill the /decide budget: another can't be taken on...
  EXPECT_EQ(exchange(decide_head(900)).status, 503);
  // ...but hooks as large still can.
  std::string big = R"({"hook_event_name":"Notification","session_id":"s","pad":")";
  big += std::string(900 - big.size() - 2, 'x') + "\"}";
  EXPECT_EQ(exchange(request("POST", "/hook", hook_headers(), big)).status, 204);
}

// A body that takes a while to parse (a million keys and more).
constexpr std::size_t kHeavyBody = 24'000'000;

// A large body is parsed aside: a request sent while it is parsed is answered first.
TEST_F(ServerTest, ALargeBodyHoldsUpNoOtherRequest) {
  std::string big = R"({"hook_event_name":"Notification","session_id":"big")";
  for (int i = 0; big.size() < 17'000'000; ++i) big += fmt::format(",\"k{}\":0", i);
  big += "}";
  Client large(port);
  large.send(hook(big));
  // The send returns once the socket's buffers hold the rest; give the server a moment to
  // read that too, so that the small request comes after the whole large one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"small"})")).status, 204);
  EXPECT_EQ(large.receive(1ms).status, -1);  // still being parsed
  EXPECT_EQ(large.receive(120s).status, 204);
}

// A /decide request without the token holds up nobody while its body is checked (here behind
// a large event's parse on the parse thread): it takes its place only once its signature holds.
TEST_F(ServerTest, AnUnsignedDecideHoldsUpNobodyWhileItsBodyIsChecked) {
  std::string big = R"({"hook_event_name":"Notification","session_id":"big")";
  for (int i = 0; big.size() < kHeavyBody; ++i) big += fmt::format(",\"k{}\":0", i);
  big += "}";
  auto all_taken = [](Client& c) {
    return wait_until([&] {
      int unsent = -1;
      return ioctl(c.socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    });
  };
  Client large(port);
  large.send(hook(big));
  ASSERT_TRUE(all_taken(large));
  std::this_thread::sleep_for(300ms);
  const std::string ask = R"({"hook_event_name":"PermissionRequest","session_id":"asker","pad":")" +
                          std::string(8'000'000, 'x') + "\"}";
  Client tokenless(port);
  tokenless.send(request("POST", "/decide",
                         {host(), "Content-Type: application/json", fmt::format("X-Quellstow-Nonce: {}", kNonce),
                          fmt::format("X-Quellstow-Mac: {}", std::string(64, '0'))},
                         ask));
  ASSERT_TRUE(all_taken(tokenless));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"small"})")).status, 204);
  EXPECT_EQ(large.receive(1ms).status, -1);  // still being parsed, the /decide body waiting behind
  EXPECT_EQ(large.receive(120s).status, 204);
  EXPECT_EQ(tokenless.receive(120s).status, 401);
}

// A session's events are applied in the order they came, a large one parsed aside included:
// a Stop sent while its turn's large prompt is still parsed ends that turn. Another session's
// event doesn't wait for the large one.
TEST_F(ServerTest, ASessionsEventsAreAppliedInTheOrderTheyCame) {
  std::string big = R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"go")";
  for (int i = 0; big.size() < 8'000'000; ++i) big += fmt::format(",\"k{}\":0", i);
  big += "}";
  Client large(port);
  large.send(hook(big));
  // The send returns once the socket's buffers hold the rest: wait until the server's end has
  // taken every byte, and give the server a moment to read the last of them, so that the
  // requests below come after the whole large one.
  ASSERT_TRUE(wait_until([&] {
    int unsent = -1;
    return ioctl(large.socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
  }));
  std::this_thread::sleep_for(300ms);
  Client stop(port);
  stop.send(hook(R"({"session_id":"s","hook_event_name":"Stop","prompt_id":"p1"})"));
  EXPECT_EQ(exchange(hook(R"({"session_id":"other","hook_event_name":"UserPromptSubmit","prompt_id":"q"})")).status,
            204);
  EXPECT_EQ(large.receive(1ms).status, -1);  // still being parsed
  EXPECT_EQ(large.receive(120s).status, 204);
  EXPECT_EQ(stop.receive(120s).status, 204);
  std::lock_guard guard(shared->sessions.lock);
  ASSERT_TRUE(shared->sessions.value.contains("s"));
  EXPECT_FALSE(shared->sessions.value.at("s").working);
  EXPECT_TRUE(shared->sessions.value.at("other").working);
}

// A signed request is taken once: its head or the whole request sent again is refused, held
// asks or not, answered or not. A request whose signature failed takes no nonce.
TEST_F(ServerTest, ASignedRequestIsTakenOnce) {
  const std::string ask =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Write","tool_input":{"file_path":"/tmp/a"}})";
  struct Send {
    std::string what;
    std::string bytes;
    int status;  // 0: held
  };
  const std::string head_of_a = signed_decide_request(ask, "aaaaaaaaaaaaaaaa");
  const std::string bad_mac = request(
      "POST", "/decide", {host(), "Content-Type: application/json", "X-Quellstow-Nonce: dddddddddddddddd",
                          fmt::format("X-Quellstow-Mac: {}", std::string(64, '0')), "Connection: close"}, ask);
  const std::vector<Send> sends = {
      {"signed", head_of_a, 0},
      {"the same request again", head_of_a, 401},
      {"its head alone", head_of_a.substr(0, head_of_a.find("\r\n\r\n") + 4), 401},
      {"its head with another length", signed_decide_request(ask, "aaaaaaaaaaaaaaaa", ask.size() + 1), 401},
      {"unsigned head", decide_request(ask, "bbbbbbbbbbbbbbbb"), 0},
      {"the unsigned request again", decide_request(ask, "bbbbbbbbbbbbbbbb"), 401},
      {"its nonce under a signed head", signed_decide_request(ask, "bbbbbbbbbbbbbbbb"), 401},
      {"a signature that fails takes no nonce", bad_mac, 401},
      {"so the nonce's own request is held", decide_request(ask, "dddddddddddddddd"), 0},
  };
  std::vector<std::unique_ptr<Client>> held;
  std::size_t asks = 0;
  for (const auto& send : sends) {
    SCOPED_TRACE(send.what);
    auto client = std::make_unique<Client>(port);
    client->send(send.bytes);
    if (send.status) {
      EXPECT_EQ(client->receive().status, send.status);
      continue;
    }
    ASSERT_TRUE(wait_for_asks(++asks));
    held.push_back(std::move(client));
  }
  // Answered and gone, its request is still refused; replays of one head take no held slot.
  {
    std::lock_guard guard(shared->asks.lock);
    ASSERT_TRUE(decide(shared->asks.value, kToken, "aaaaaaaaaaaaaaaa", "allow", nullptr));
  }
  EXPECT_EQ(held.front()->receive().status, 200);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(exchange(head_of_a).status, 401) << i;
  EXPECT_EQ(ask_count(), 2u);
}

TEST_F(BoundedServerTest, SlowClientsMakeRoomForNewOnes) {
  // Four connections that send their head a byte at a time fill the server.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->send("POST /hook HTTP/1.1\r\nHo");
  }
  // A hook still gets its answer at once: the connection reading the longest made room.
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"s"})")).status, 204);
  EXPECT_EQ(slow[0]->receive().status, 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(slow[i]->receive(100ms).status, -1) << i;  // still open
}

// Clients without the token that keep /decide's room full: each keeps its head on the server
// and connects again at once whenever the server drops it (a refusal, or its read limit).
struct DecideCrowd {
  asio::io_context ioc{1};
  tcp::endpoint server;
  std::vector<std::string> heads;
  std::vector<tcp::socket> sockets;  // one a head; replaced (the old one closed) to connect again
  std::vector<std::array<char, 256>> sinks;
  std::atomic<int> refused{0};  // heads answered 503
  std::thread thread;

  DecideCrowd(std::uint16_t port, std::vector<std::string> h)
      : server(asio::ip::make_address("127.0.0.1"), port), heads(std::move(h)),
        sinks(heads.size()) {
    sockets.reserve(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) sockets.emplace_back(ioc);
    for (std::size_t i = 0; i < heads.size(); ++i) connect(i);
    thread = std::thread([this] { ioc.run(); });
  }
  ~DecideCrowd() {
    ioc.stop();
    thread.join();
  }
  // Called only once the socket's operations have ended.
  void connect(std::size_t i) {
    sockets[i] = tcp::socket(ioc);
    sockets[i].async_connect(server, [this, i](beast::error_code ec) {
      if (ec) return connect(i);
      asio::async_write(sockets[i], asio::buffer(heads[i]),
                        [this, i](beast::error_code wec, std::size_t) { wec ? connect(i) : watch(i); });
    });
  }
  // A dropped head comes back after a short pause: enough to keep the room full, without a
  // storm of connections that loads the machine (and the loopback's tables) beyond what the
  // bounds need.
  void watch(std::size_t i) {
    sockets[i].async_read_some(asio::buffer(sinks[i]), [this, i](beast::error_code ec, std::size_t n) {
      if (!ec && std::string_view(sinks[i].data(), n).starts_with("HTTP/1.1 503")) ++refused;
      if (!ec) return watch(i);
      auto pause = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      pause->async_wait([this, i, pause](beast::error_code) { connect(i); });
    });
  }
};

// Without the token a local process can fill what /decide takes on before a signature can be
// checked: heads that announce large bodies and hold them, and many heads of a few bytes (here
// against small limits, so that a small crowd fills them). quellstow-run signs its head as
// well, so its asks get through all the same.
struct SmallDecideRoomTest : ServerTest {
  ServerLimits limits() const override { return ServerLimits{.max_held = 8, .max_unverified = 4096}; }
};

TEST_F(SmallDecideRoomTest, AsksOfQuellstowRunGetThroughClientsWithoutTheToken) {
  auto head = [&](std::uint64_t length) {
    return fmt::format("POST /decide HTTP/1.1\r\n{}\r\nContent-Type: application/json\r\n"
                       "X-Quellstow-Nonce: {}\r\nX-Quellstow-Mac: {}\r\nContent-Length: {}\r\n\r\n{{",
                       host(), kNonce, std::string(64, '0'), length);
  };
  const ServerLimits limits = this->limits();
  std::vector<std::string> heads;
  for (int i = 0; i < 4; ++i) heads.push_back(head(limits.max_unverified / 4));
  for (int i = 0; i < limits.max_held + 4; ++i) heads.push_back(head(10));
  DecideCrowd crowd(port, heads);
  // The crowd holds /decide's room: a request whose head isn't signed is refused.
  ASSERT_TRUE(wait_until([&] { return crowd.refused > 0 && exchange(head(10) + "123456789}").status == 503; }));

  wrapper_test::ConfigHome home;
  home.write_settings(port, std::string(kToken));
  constexpr int kAsks = 8;
  std::vector<std::unique_ptr<wrapper_test::Wrapper>> asking;
  for (int i = 0; i < kAsks; ++i) {
    asking.push_back(std::make_unique<wrapper_test::Wrapper>(
        std::vector<std::string>{"--decide", std::to_string(port)}, wrapper_test::in_home(home)));
    asking.back()->send_input(
        fmt::format(R"({{"hook_event_name":"PermissionRequest","session_id":"s{}","tool_name":"Bash",)"
                    R"("tool_input":{{"command":"make {}"}}}})",
                    i, i));
  }
  ASSERT_TRUE(wait_until([&] { return ask_count() == kAsks; })) << ask_count() << " of " << kAsks;
  std::vector<std::string> nonces;
  for (const auto& a : read_part(shared->asks)) nonces.push_back(a.view.nonce);
  for (const auto& nonce : nonces) {
    std::lock_guard guard(shared->asks.lock);
    ASSERT_TRUE(decide(shared->asks.value, kToken, nonce, "allow", nullptr));
  }
  for (auto& w : asking) {
    auto o = w->finish();
    EXPECT_EQ(o.out, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  }
  EXPECT_GT(crowd.refused, 0);
}

// What a parsed body may cost is bounded by its values, counted as it is read: one for every
// 8 bytes of the route's largest body (4 MiB on /activity).
TEST_F(ServerTest, BodiesOfTooManyValuesAreRefused) {
  auto objects = [](std::size_t values) {  // an array of values - 1 empty objects
    std::string body = "[";
    for (std::size_t i = 1; i < values; ++i) body += i == 1 ? "{}" : ",{}";
    return body + "]";
  };
  constexpr std::size_t kMost = (4u << 20) / 8;
  const std::string token = fmt::format("X-Quellstow-Token: {}", kToken);
  auto activity = [&](const std::string& body) {
    return request("POST", "/activity", {host(), "Content-Type: application/json", token}, body);
  };
  EXPECT_EQ(exchange(activity(objects(kMost)), 60s).status, 204);
  EXPECT_EQ(exchange(activity(objects(kMost + 1)), 60s).status, 400);
  // Real payloads are far from it.
  EXPECT_EQ(exchange(hook(R"({"hook_event_name":"Notification","session_id":"s"})")).status, 204);
}

// Accepting pauses only while every connection the server takes is busy with a request past its
// head, and goes on as soon as one closes; a failed accept is tried again.
struct FewConnectionsTest : ServerTest {
  ServerLimits limits() const override { return ServerLimits{.max_connections = 4}; }
};

TEST_F(FewConnectionsTest, AcceptingAlwaysResumes) {
  const std::string ask =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Write","tool_input":{"file_path":"/tmp/a"}})";
  auto signed_decide = [&](std::string_view nonce) { return signed_decide_request(ask, nonce); };
  // Rounds of: four held asks take every connection; a request waits in the queue until one
  // of them leaves, then gets its answer. (Asks and requests that start no lookup on another
  // thread: nothing else here opens or closes descriptors meanwhile.)
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(port));
      held.back()->send(signed_decide(fmt::format("{:016}", round * 10 + i)));
    }
    ASSERT_TRUE(wait_for_asks(4));
    Client waiting(port);
    auto headers = hook_headers();
    headers.push_back("Connection: close");
    waiting.send(request("POST", "/activity", headers, "{}"));
    EXPECT_EQ(waiting.receive(300ms).status, -1);  // not accepted yet
    held[1]->close();
    EXPECT_EQ(waiting.receive(60s).status, 204);
    EXPECT_EQ(waiting.receive(60s).status, 0);  // and closed by the server
    for (auto& h : held) h->close();
    ASSERT_TRUE(wait_for_asks(0));  // their connections closed by the server too
  }

  // Accepts that fail (no descriptor left for the connection) are tried again until they work.
  Client c;
  c.socket.open(tcp::v4());  // the client's descriptors, taken before the last are used up
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit few = files;
  few.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<int> taken = {ends[0], ends[1]};
  for (int fd; (fd = ::dup(ends[0])) >= 0;) taken.push_back(fd);
  {
    c.connect(port);
    c.send(request("POST", "/activity", hook_headers(), "{}"));
    EXPECT_EQ(c.receive(500ms).status, -1);
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(c.receive(60s).status, 204);
  }
}

// A port another program holds at start: said on stderr and in the problem text, and bound as
// soon as it is free.
TEST(ServerStart, APortTakenAtStartIsTriedAgainUntilItIsFree) {
  asio::io_context ioc;
  auto holder = std::make_unique<tcp::acceptor>(
      ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = holder->local_endpoint().port();
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.token = std::string(kToken);
  shared->config.value.port = port;
  testing::internal::CaptureStderr();
  start_hook_server(shared);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(fmt::format("couldn't listen on port {}: Address already in use", port)),
            std::string::npos)
      << said;
  EXPECT_EQ(read_part(shared->problem),
            fmt::format("Port {} is in use. Is Quellstow already running? "
                        "(Address already in use (os error 98))",
                        port));
  holder.reset();
  auto answered = [&] {
    try {
      Client c(port);
      c.send(request("POST", "/hook",
                     {fmt::format("Host: 127.0.0.1:{}", port), "Content-Type: application/json",
                      fmt::format("X-Quellstow-Token: {}", kToken)},
                     "{}"));
      return c.receive().status == 204;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  };
  EXPECT_TRUE(wait_until(answered));
  EXPECT_TRUE(wait_until([&] { return !read_part(shared->problem); }));
}

}  // namespace
