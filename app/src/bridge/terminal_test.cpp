#include "bridge/terminal.h"

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/server.h"
#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

namespace {

TEST(WindowFolderLeaf, TakesTheLastComponentOfCwd) {
  struct Case {
    json::Value body;
    std::string leaf;
  };
  const Case cases[] = {
      {{{"cwd", "/home/ann/My-App"}}, "my-app"},
      {{{"cwd", "/home/ann/App/"}}, "app"},
      {{{"cwd", "/home/ann/App/.//"}}, "app"},
      {{{"cwd", "relative/ÉQUIPE"}}, "équipe"},
      {{{"cwd", "/home/ann/.."}}, ""},
      {{{"cwd", "/"}}, ""},
      {{{"cwd", ""}}, ""},
      {{{"cwd", 7}}, ""},
      {json::Value::object(), ""},
      {json::Value::array(), ""},
      // a backslash is part of a Linux file name, not a separator
      {{{"cwd", "/srv/a\\b"}}, "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_leaf(decode_hook_event(c.body)), c.leaf) << c.body.dump();
  // A path past the event's bound is no path.
  const json::Value long_path = {{"cwd", "/" + std::string(kMaxPathBytes, 'a')}};
  EXPECT_EQ(folder_leaf(decode_hook_event(long_path)), "");
}

TEST(WindowTitleRule, PicksPerProcessInListOrder) {
  // client (30) <- shell (20) <- terminal server (10); windows topmost first.
  const std::vector<platform::ProcessStat> chain = {{30, 20, "curl", 3}, {20, 10, "sh", 2},
                                                    {10, 1, "term", 1}};
  const std::vector<platform::ClientWindow> windows = {
      {101, 10, ""},                   // untitled: never picked
      {102, 10, "other - Terminal"},
      {103, 99, "App - Editor"},       // another process's window
      {104, 10, "App - TERMINAL"},
      {105, 20, ""},
  };
  struct Case {
    std::string leaf;
    std::optional<platform::WindowId> want;
  };
  const Case cases[] = {
      {"app", 104},         // the title that holds the leaf, though another is on top
      {"nothing", 102},     // else the topmost titled window of that process
      {"", 102},
      {"terminal", 102},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_session_window(chain, windows, c.leaf), c.want) << c.leaf;

  // An earlier process with a titled window wins over a later one whose title matches.
  auto with_shell_title = windows;
  with_shell_title.push_back({106, 20, "bash"});
  EXPECT_EQ(pick_session_window(chain, with_shell_title, "app"), 106u);

  // Titles are compared lowercased, beyond ASCII too.
  EXPECT_EQ(pick_session_window(chain, {{107, 10, "ÉQUIPE – vim"}}, "équipe"), 107u);
  EXPECT_EQ(pick_session_window(chain, {{101, 10, ""}, {108, 77, "x"}}, ""), std::nullopt);
  EXPECT_EQ(pick_session_window({}, windows, "app"), std::nullopt);
}

struct WindowState : ::testing::Test {
  SharedState shared;
  void SetUp() override { shared.app = platform::make_recording_app(); }
  std::vector<std::string> windows_events() {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(shared.app)) {
      EXPECT_EQ(e.label, "island");
      if (e.event == "windows") out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(WindowState, FocusWithoutAWindowRemovesTheEntryAndTellsTheIsland) {
  shared.windows.value["none"] = {.found = false, .window = 0, .checkedMs = 5};
  shared.windows.value["kept"] = {.found = true, .window = 0x1234, .checkedMs = 5};

  for (const char* id : {"unknown", "none"}) {
    auto result = focus_session(shared, id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Its window has closed");
  }
  EXPECT_FALSE(shared.windows.value.contains("none"));
  EXPECT_TRUE(shared.windows.value.contains("kept"));
  EXPECT_EQ(windows_events(), (std::vector<std::string>{R"(["kept"])", R"(["kept"])"}));
}

TEST_F(WindowState, LookupWithoutAncestorsStoresNotFoundAndStillEmits) {
  shared.windows.value["s"] = {.found = true, .window = 0x99, .checkedMs = 1};
  find_session_window(shared, "s", "tmp", {}, 777);
  const auto& entry = shared.windows.value.at("s");
  EXPECT_FALSE(entry.found);
  EXPECT_EQ(entry.checkedMs, 777u);
  EXPECT_EQ(windows_events(), std::vector<std::string>{"[]"});
}


// One /hook request on a connection of its own; the reply's status (0 when none came). With
// `kept`, the connection stays open there after the reply, so its client can still be traced.
int post_hook(std::uint16_t port, std::string_view token, const json::Value& body,
              std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>>* kept = nullptr) {
  namespace http = boost::beast::http;
  static boost::asio::io_context ioc;
  auto owned = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
  auto& socket = *owned;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string text = json::write(body);
  std::string request = fmt::format(
      "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-Quellstow-Token: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, token, text.size(), text);
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  boost::beast::error_code ec;
  http::read(socket, buffer, reply, ec);
  if (kept) kept->push_back(std::move(owned));
  return ec ? 0 : static_cast<int>(reply.result_int());
}


// The window table follows the session model: an id it refuses never gets an entry (nor a
// lookup), and an entry goes with its session.
TEST(WindowLookups, OnlyForSessionsTheModelHoldsAndGoneWithThem) {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.token = "0123456789abcdef0123456789abcdef";
  auto port = start_hook_server_on(shared, 0);
  ASSERT_TRUE(port) << port.error();
  shared->config.value.port = *port;
  auto entries = [&] {
    std::lock_guard guard(shared->windows.lock);
    return shared->windows.value.size();
  };
  auto has_entry = [&](const std::string& id) {
    std::lock_guard guard(shared->windows.lock);
    return shared->windows.value.contains(id);
  };
  const std::string token = shared->config.value.token;

  json::Value huge = {{"session_id", std::string(kMaxIdBytes + 1, 'x')},
                      {"hook_event_name", "SessionStart"}, {"cwd", "/tmp"}};
  EXPECT_EQ(post_hook(*port, token, huge), 204);
  json::Value ended = {{"session_id", "never-seen"}, {"hook_event_name", "SessionEnd"}};
  EXPECT_EQ(post_hook(*port, token, ended), 204);

  // A session the model holds: the hook is answered at once, and the lookup traces the client
  // (this process, its connection kept open) off the hook thread.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> kept;
  json::Value start = {{"session_id", "s1"}, {"hook_event_name", "SessionStart"}, {"cwd", "/tmp"}};
  EXPECT_EQ(post_hook(*port, token, start, &kept), 204);
  ASSERT_TRUE(wait_until([&] { return has_entry("s1"); }));
  EXPECT_EQ(entries(), 1u);

  json::Value end = {{"session_id", "s1"}, {"hook_event_name", "SessionEnd"}};
  EXPECT_EQ(post_hook(*port, token, end), 204);
  EXPECT_TRUE(wait_until([&] { return entries() == 0; }));
}

}  // namespace
