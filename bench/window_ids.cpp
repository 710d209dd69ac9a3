// Memory kept after hook events with huge session ids: 40 /hook events, each with a distinct
// 30 MiB "session_id", sent one after another to the hook server. Such ids are refused by the
// session model, and nothing else may keep them (the terminal-window table once kept every
// one, with a /proc scan each). Measured once the events are answered and after a second of
// rest: the heap in use (what the program still holds) and the resident size after 10 and
// after 40 events, with the allocator set as the program sets it at start (large blocks go
// back to the system when freed). Prints the growth of both last; the target is below 50 MB.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/hook_bench.h"
#include "platform/self.h"

namespace {

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The bytes the program holds on the heap (allocated and not freed), in MB.
double heap_in_use_mb() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Sends one request on a connection of its own and reads the reply's status line.
bool post(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return false;
  beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  http::read(socket, buffer, reply, ec);
  return !ec && reply.result_int() < 300;
}

}  // namespace

int main() {
  platform::keep_little_freed_memory();  // as the program does at its start
  auto server = start_bench_server();
  if (!server) return 1;
  const std::string small = R"({"session_id":"warm-up","hook_event_name":"SessionStart","cwd":"/tmp"})";
  if (!post(server->port, hook_request(server->port, small, true))) {
    std::fprintf(stderr, "the warm-up event got no answer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_before = status_kb("VmRSS");
  const double heap_before = heap_in_use_mb();

  constexpr int kEvents = 40;
  constexpr std::size_t kIdBytes = 30u << 20;
  int answered = 0;
  long rss_after_10 = 0;
  {
    std::string id(kIdBytes, 'a');
    for (int i = 0; i < kEvents; ++i) {
      if (i == 10) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_after_10 = status_kb("VmRSS");
      }
      id.replace(0, 8, fmt::format("{:08}", i));
      std::string body = R"({"session_id":")" + id + R"(","hook_event_name":"SessionStart","cwd":"/tmp"})";
      if (post(server->port, hook_request(server->port, body, true))) ++answered;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_after = status_kb("VmRSS");
  const double heap_after = heap_in_use_mb();
  std::printf("%d events with distinct 30 MiB session ids, %d answered\n", kEvents, answered);
  std::printf("resident: %.1f MB before, %.1f MB after 10 events, %.1f MB after 40 (peak %.1f MB)\n",
              rss_before / 1024.0, rss_after_10 / 1024.0, rss_after / 1024.0,
              status_kb("VmHWM") / 1024.0);
  std::printf("heap in use: %.1f MB before, %.1f MB after\n", heap_before, heap_after);
  std::printf("memory kept after 40 ids of 30 MiB: resident %+.1f MB, heap in use %+.1f MB "
              "(target: below 50 MB each)\n",
              (rss_after - rss_before) / 1024.0, heap_after - heap_before);
  return answered == kEvents ? 0 : 1;
}
