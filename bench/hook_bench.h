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

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bridge/server.h"
#include "core/state.h"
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
