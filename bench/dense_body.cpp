// What a body costs once parsed: one /hook request of 32 MiB whose body is `[{},{},…]`, eleven
// million empty objects, which would cost some sixty times its size as a document. The server
// counts values while it reads and refuses such a body; what the refused parse built goes back
// to the system. Measured with the allocator set as the program sets it at start: the reply's
// status, the resident size before, at its highest meanwhile and how long it takes to come back
// within 50 MB of where it started. Prints that time last; the target is 10 s.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/hook_bench.h"
#include "platform/self.h"

namespace {

constexpr std::size_t kBodyBytes = 32u << 20;
constexpr long kBackWithinKb = 50 * 1024;
constexpr auto kTarget = std::chrono::seconds(10);

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Sends one request on a connection of its own; the reply's status, 0 when none came.
int post(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  http::read(socket, buffer, reply, ec);
  return ec ? 0 : static_cast<int>(reply.result_int());
}

}  // namespace

int main() {
  platform::keep_little_freed_memory();  // as the program does at its start
  auto server = start_bench_server();
  if (!server) return 1;
  if (post(server->port, hook_request(server->port, small_hook_body(), true)) != 204) {
    std::fprintf(stderr, "the warm-up event got no answer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = rss_kb();

  // The highest resident size, looked at every 10 ms while the request is served.
  std::atomic<bool> watching{true};
  std::atomic<long> peak{before};
  std::thread watcher([&] {
    while (watching) {
      long now = rss_kb();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int status = 0;
  {
    std::string body = "[";
    body.reserve(kBodyBytes + 8);
    while (body.size() + 4 < kBodyBytes) body += "{},";
    body += "{}]";
    status = post(server->port, hook_request(server->port, body, true));
  }
  const auto answered = Clock::now();
  long after = rss_kb();
  while (after - before > kBackWithinKb && Clock::now() - answered < 2 * kTarget) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = rss_kb();
  }
  const auto back_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered).count();
  watching = false;
  watcher.join();
  const bool back = after - before <= kBackWithinKb;
  std::printf("dense body: a 32 MiB [{},{},...] /hook body answered %d\n", status);
  std::printf("dense body: resident %.1f MB before, %.1f MB at most, %.1f MB after\n",
              before / 1024.0, peak / 1024.0, after / 1024.0);
  if (back)
    std::printf("dense body: back within 50 MB of the start %lld ms after the reply (target < %lld s)\n",
                static_cast<long long>(back_ms), static_cast<long long>(kTarget.count()));
  else
    std::printf("dense body: not back within 50 MB of the start after %lld ms (target < %lld s)\n",
                static_cast<long long>(back_ms), static_cast<long long>(kTarget.count()));
  std::fflush(stdout);
  std::_Exit(back && std::chrono::milliseconds(back_ms) < kTarget ? 0 : 1);
}
