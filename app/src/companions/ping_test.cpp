#include "companions/ping.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "tests/support/desktop_testing.h"
#include "platform/null/recording.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(Ping, AddressRule) {
  struct Case {
    const char* url;
    bool ok;
  };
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

TEST(Ping, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// A one-shot HTTP server on 127.0.0.1 that keeps the request it got and answers `reply`.
struct OneShotServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request;
  std::thread thread;

  explicit OneShotServer(std::string reply) {
    thread = std::thread([this, reply] {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      asio::streambuf buf;
      std::size_t head = asio::read_until(socket, buf, "\r\n\r\n", ec);
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::size_t length = 0;
      auto at = text.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(text.substr(at + 16));
      if (buf.size() < head + length) asio::read(socket, buf, asio::transfer_exactly(head + length - buf.size()), ec);
      request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      asio::write(socket, asio::buffer(reply), ec);
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
  }
  // The request, once the exchange is over.
  std::string wait() {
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
  EXPECT_NE(request.find("\r\nUser-Agent: Quellstow/0.5.0\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\nQuellstow test: pings will look like this.")) << request;
}

TEST(Ping, FailuresGiveTheirTexts) {
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto sent = send_ping(server.url(), "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "it answered 404 Not Found");
  }
  for (const char* bad : {"", "https://", "https://a b"})
    EXPECT_EQ(send_ping(bad, "x").error(), "Set an https:// address first") << bad;
  // Nobody listens: the client's own description.
  std::string closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/t";
  }
  auto refused = send_ping(closed, "x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(Ping, TestPingClearsTheProblemOnlyOnSuccess) {
  testing_desktop::Fixture f;
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  f.shared->config.value.ping_url = server.url();
  f.shared->ping_problem.value = "The last ping failed: earlier";
  ASSERT_TRUE(ping_test(*f.shared));
  EXPECT_FALSE(read_part(f.shared->ping_problem));
  auto emitted = platform::take_emitted(f.shared->app);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "state");
}

}  // namespace
