// A large body against the hook server: one connection sends, back to back, a valid /hook
// request of 17 MB with a million keys (as large as the server reads, and costly to parse),
// while a valid small /hook request goes out every 20 ms on a fresh connection. The small
// requests' p99, connect to reply, must stay under 100 ms: the figure, printed last.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/hook_bench.h"

namespace {

constexpr auto kMeasure = std::chrono::seconds(15);

std::string large_body() {
  std::string body = R"({"hook_event_name":"Notification","session_id":"large")";
  for (int i = 0; i < 1'000'000; ++i) body += fmt::format(",\"key{}\":{}", i, i);
  return body + "}";
}

}  // namespace

int main() {
  auto server = start_bench_server();
  if (!server) return 1;
  const std::uint16_t port = server->port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

  const std::string large = hook_request(port, large_body());
  std::atomic<int> sent{0}, answered{0};
  std::atomic<bool> started{false};
  std::thread([&] {
    asio::io_context ioc;
    for (;;) {
      try {
        tcp::socket socket(ioc);
        socket.connect(endpoint);
        beast::flat_buffer buffer;
        for (;;) {
          ++sent;
          started = true;
          asio::write(socket, asio::buffer(large));
          http::response<http::string_body> res;
          http::read(socket, buffer, res);
          if (res.result_int() == 204) ++answered;
        }
      } catch (const std::exception&) {
      }
    }
  }).detach();
  while (!started) std::this_thread::yield();

  const std::string request = hook_request(port, small_hook_body(), /*close=*/true);
  Latency valid = measure_fresh(endpoint, request, kMeasure);
  std::printf("large body: %zu bytes a request, %d sent, %d answered 204 over %lld s\n",
              large.size(), sent.load(), answered.load(), static_cast<long long>(kMeasure.count()));
  if (valid.ms.empty()) {
    std::printf("large body: no small /hook request was answered (%d failed; target p99 < 100 ms)\n",
                valid.failed);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("large body: %zu small /hook requests answered, %d failed, p50 %.1f ms, worst %.1f ms, "
              "p99 %.1f ms (target < 100 ms)\n",
              valid.ms.size(), valid.failed, valid.at(0.5), valid.ms.back(), valid.at(0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
