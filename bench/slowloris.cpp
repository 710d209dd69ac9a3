// Slowloris against the hook server: 3,000 connections each send a request head one byte a
// second (and connect again at once when the server drops them), while a valid /hook request
// goes out every 20 ms on a fresh connection, as Claude Code's hook line sends them. The
// latency of the valid requests, connect to reply, must stay under 100 ms: the p99 is the
// figure, printed last (the worst is shown too, beside the worst without the slow clients: on
// a busy machine a single request can wait that long for a processor anyway). The open-file
// limit is raised to its hard limit first.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bench/hook_bench.h"

namespace {

constexpr int kSlow = 3000;
constexpr auto kBaseline = std::chrono::seconds(5);
constexpr auto kMeasure = std::chrono::seconds(15);

// ---- The slow clients: one thread, one byte a second each ------------------------------------

struct Slow {
  tcp::socket socket;
  std::size_t sent = 0;  // bytes of the head sent on this connection
  bool open = false;
  bool connecting = false;
  std::array<char, 512> sink;
  explicit Slow(asio::io_context& ioc) : socket(ioc) {}
};

struct Loris {
  asio::io_context ioc{1};
  tcp::endpoint server;
  std::string head;
  std::vector<std::unique_ptr<Slow>> conns;
  asio::steady_timer tick{ioc};
  unsigned slice = 0;
  std::atomic<std::uint64_t> connects{0}, dropped{0}, bytes{0};
  std::atomic<int> open_now{0};

  void connect(Slow& s) {
    if (s.connecting) return;
    s.connecting = true;
    beast::error_code ec;
    s.socket.close(ec);
    s.socket = tcp::socket(ioc);
    s.sent = 0;
    s.socket.async_connect(server, [this, &s](beast::error_code cec) {
      s.connecting = false;
      if (cec) {
        // Refused or reset in the backlog: try again shortly.
        auto retry = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
        retry->async_wait([this, &s, retry](beast::error_code) { connect(s); });
        return;
      }
      ++connects;
      s.open = true;
      ++open_now;
      watch(s);
    });
  }
  // Whatever the server sends (a refusal) or its close ends the connection; connect again.
  void watch(Slow& s) {
    s.socket.async_read_some(asio::buffer(s.sink), [this, &s](beast::error_code ec, std::size_t) {
      if (!ec) return watch(s);
      if (ec == asio::error::operation_aborted) return;
      drop(s);
    });
  }
  void drop(Slow& s) {
    if (!s.open) return;
    s.open = false;
    --open_now;
    ++dropped;
    connect(s);
  }
  // Every 100 ms a tenth of the connections send their next byte.
  void arm() {
    tick.expires_after(std::chrono::milliseconds(100));
    tick.async_wait([this](beast::error_code) {
      for (std::size_t i = slice; i < conns.size(); i += 10) {
        Slow& s = *conns[i];
        if (!s.open || s.sent >= head.size()) continue;
        beast::error_code ec;
        s.socket.non_blocking(true, ec);
        std::size_t n = s.socket.write_some(asio::buffer(head.data() + s.sent, 1), ec);
        if (ec && ec != asio::error::would_block) {
          drop(s);
          continue;
        }
        s.sent += n;
        bytes += n;
      }
      slice = (slice + 1) % 10;
      arm();
    });
  }
};

}  // namespace

int main() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kSlow + 256) {
    std::printf("slowloris: the open-file limit (%llu) is too low for %d connections and their "
                "server ends\n", static_cast<unsigned long long>(files.rlim_cur), kSlow);
    return 1;
  }

  auto server = start_bench_server();
  if (!server) return 1;
  const std::uint16_t port = server->port;

  const std::string request = hook_request(port, small_hook_body(), /*close=*/true);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  Latency quiet = measure_fresh(endpoint, request, kBaseline);

  Loris loris;
  loris.server = endpoint;
  loris.head = fmt::format(
      "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-Quellstow-Token: {}\r\nX-Padding: {}\r\n",
      port, kBenchToken, std::string(4000, 'p'));
  for (int i = 0; i < kSlow; ++i) loris.conns.push_back(std::make_unique<Slow>(loris.ioc));
  for (auto& s : loris.conns) loris.connect(*s);
  loris.arm();
  std::thread([&loris] { loris.ioc.run(); }).detach();

  // Let the connections pile up and the server fill, then measure.
  for (int i = 0; i < 100 && loris.connects.load() < static_cast<std::uint64_t>(kSlow); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Latency slow = measure_fresh(endpoint, request, kMeasure);

  std::printf("slowloris: %d slow connections, %d open at the end; %llu connects, %llu dropped by "
              "the server, %llu bytes sent over %lld s\n",
              kSlow, loris.open_now.load(), static_cast<unsigned long long>(loris.connects.load()),
              static_cast<unsigned long long>(loris.dropped.load()),
              static_cast<unsigned long long>(loris.bytes.load()),
              static_cast<long long>(kMeasure.count()));
  if (quiet.ms.empty() || slow.ms.empty()) {
    std::printf("slowloris: no valid /hook request was answered (%d and %d failed)\n", quiet.failed,
                slow.failed);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("slowloris: without them, %zu valid /hook requests: p50 %.1f ms, p99 %.1f ms, "
              "worst %.1f ms\n",
              quiet.ms.size(), quiet.at(0.5), quiet.at(0.99), quiet.ms.back());
  std::printf("slowloris: with them, %zu valid /hook requests answered, %d failed: p50 %.1f ms, "
              "worst %.1f ms, p99 %.1f ms (target < 100 ms)\n",
              slow.ms.size(), slow.failed, slow.at(0.5), slow.ms.back(), slow.at(0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
