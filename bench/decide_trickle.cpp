// Clients without the token against the hook server's body budget: three connections each
// send a /decide head that announces a large body, then one byte of it a second (and connect
// again at once when the server drops them). They start at 32 MiB and halve what they announce
// while the server refuses the head at once, so they settle at the most it takes on. Meanwhile a valid /hook request goes out every 20 ms
// on a fresh connection. Every valid request must get its 204, within 100 ms: the p99 and the
// failures are the figure, printed last.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hook_bench.h"

namespace {

constexpr int kTricklers = 3;
constexpr auto kMeasure = std::chrono::seconds(15);

struct Trickler {
  asio::io_context ioc{1};
  tcp::endpoint server;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> announce{32u << 20};
  std::vector<std::string> heads;
  std::vector<bool> trickled;
  std::vector<std::uint64_t> announced;  // by each connection's head
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::array<char, 256>> sinks;
  asio::steady_timer tick{ioc};
  std::atomic<std::uint64_t> connects{0}, dropped{0};

  void connect(std::size_t i) {
    beast::error_code ec;
    sockets[i]->close(ec);
    sockets[i] = std::make_unique<tcp::socket>(ioc);
    sockets[i]->async_connect(server, [this, i](beast::error_code cec) {
      if (cec) return connect(i);
      ++connects;
      trickled[i] = false;
      announced[i] = announce.load();
      heads[i] = fmt::format(
          "POST /decide HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{{",
          port, announced[i]);
      asio::async_write(*sockets[i], asio::buffer(heads[i]), [this, i](beast::error_code wec, std::size_t) {
        if (wec) return drop(i);
        watch(i);
      });
    });
  }
  // A reply (a refusal) or a close ends the connection; connect again.
  void watch(std::size_t i) {
    sockets[i]->async_read_some(asio::buffer(sinks[i]), [this, i](beast::error_code ec, std::size_t) {
      if (!ec) {
        // Refused before a byte of the body: announce less next time.
        if (!trickled[i]) announce = std::min(announce.load(), announced[i] / 2);
        return watch(i);
      }
      if (ec == asio::error::operation_aborted) return;
      drop(i);
    });
  }
  void drop(std::size_t i) {
    ++dropped;
    connect(i);
  }
  void arm() {
    tick.expires_after(std::chrono::seconds(1));
    tick.async_wait([this](beast::error_code) {
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        beast::error_code ec;
        sockets[i]->non_blocking(true, ec);
        if (sockets[i]->write_some(asio::buffer(" ", 1), ec) == 1) trickled[i] = true;
      }
      arm();
    });
  }
};

}  // namespace

int main() {
  auto server = start_bench_server();
  if (!server) return 1;
  const std::uint16_t port = server->port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

  Trickler trickler;
  trickler.server = endpoint;
  trickler.port = port;
  for (int i = 0; i < kTricklers; ++i) {
    trickler.sockets.push_back(std::make_unique<tcp::socket>(trickler.ioc));
    trickler.sinks.emplace_back();
    trickler.heads.emplace_back();
    trickler.trickled.push_back(false);
    trickler.announced.push_back(0);
  }
  for (std::size_t i = 0; i < trickler.sockets.size(); ++i) trickler.connect(i);
  trickler.arm();
  std::thread([&trickler] { trickler.ioc.run(); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string request = hook_request(port, small_hook_body(), /*close=*/true);
  Latency valid = measure_fresh(endpoint, request, kMeasure);
  std::printf("decide trickle: %d tokenless /decide heads, announcing %llu bytes at the end; %llu "
              "connects, %llu ended by the server over %lld s\n",
              kTricklers, static_cast<unsigned long long>(trickler.announce.load()),
              static_cast<unsigned long long>(trickler.connects.load()),
              static_cast<unsigned long long>(trickler.dropped.load()),
              static_cast<long long>(kMeasure.count()));
  if (valid.ms.empty()) {
    std::printf("decide trickle: no valid /hook request was answered (%d failed; target 0 failed, "
                "p99 < 100 ms)\n", valid.failed);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("decide trickle: %zu valid /hook requests answered, p50 %.1f ms, worst %.1f ms; "
              "%d failed, p99 %.1f ms (target 0 failed, p99 < 100 ms)\n",
              valid.ms.size(), valid.at(0.5), valid.ms.back(), valid.failed, valid.at(0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
