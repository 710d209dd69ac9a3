// What the hook server benchmarks share: a server on a free port whose application records
// events (dropped as they come), and the /hook request a client sends it.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bridge/server.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kBenchToken = "0123456789abcdef0123456789abcdef";

struct BenchServer {
  std::shared_ptr<SharedState> shared;
  std::uint16_t port = 0;
};

// The server with the program's own limits; none (and a line on stderr) when it can't start.
inline std::optional<BenchServer> start_bench_server() {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.token = std::string(kBenchToken);
  auto port = start_hook_server_on(shared, 0);
  if (!port) {
    std::fprintf(stderr, "couldn't start the hook server: %s\n", port.error().c_str());
    return std::nullopt;
  }
  shared->config.value.port = *port;
  // The recording application keeps every event; drop them as they come.
  std::thread([app = shared->app] {
    for (;;) {
      platform::take_emitted(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
  return BenchServer{shared, *port};
}

// POST /hook with the body; `close` asks the server to close the connection after its reply.
inline std::string hook_request(std::uint16_t port, std::string_view body, bool close = false) {
  return fmt::format(
      "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-Quellstow-Token: {}\r\nContent-Length: {}\r\n{}\r\n{}",
      port, kBenchToken, body.size(), close ? "Connection: close\r\n" : "", body);
}

// The latencies of valid requests, connect to reply, and how many failed.
struct Latency {
  std::vector<double> ms;  // sorted
  int failed = 0;
  double at(double p) const {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// One request on a fresh connection: the reply's status, or -1 when the exchange failed.
inline int exchange(asio::io_context& ioc, const tcp::endpoint& server, const std::string& request) {
  try {
    tcp::socket socket(ioc);
    socket.connect(server);
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return static_cast<int>(res.result_int());
  } catch (const std::exception&) {
    return -1;
  }
}

// Connect to a 204 reply of one request on a fresh connection, in milliseconds; negative when
// the request failed or got another reply.
inline double round_trip(asio::io_context& ioc, const tcp::endpoint& server, const std::string& request) {
  auto t0 = Clock::now();
  if (exchange(ioc, server, request) != 204) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sends the request on a fresh connection every 20 ms for `span`, as Claude Code's hook line
// sends them; anything but a 204 counts as failed.
inline Latency measure_fresh(const tcp::endpoint& server, const std::string& request,
                             Clock::duration span) {
  asio::io_context ioc;
  Latency out;
  auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    double ms = round_trip(ioc, server, request);
    if (ms < 0) ++out.failed;
    else out.ms.push_back(ms);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

// A small valid /hook body, as Claude Code sends for a PreToolUse of Bash.
inline std::string small_hook_body() {
  return R"({"session_id":"b8512c4a-71b2-47a8-b2ae-704e8ebab6c6","hook_event_name":"PreToolUse","cwd":"/home/ana/src/shop","tool_name":"Bash","tool_input":{"command":"npm run build"},"tool_use_id":"toolu_01"})";
}
