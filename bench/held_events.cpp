// What other clients can hold of a session's events, beside threads that keep every processor
// busy (four a processor, a load of about 35 on 8 cores): a valid small /hook of another session
// goes out every 20 ms on a fresh connection, as Claude Code's hook line sends them, and its
// latency, connect to reply, is taken side by side
//   - beside the CPU-burning threads alone;
//   - with four clients without the token sending /decide bodies of 8 MiB with a wrong MAC,
//     back to back (checked on the parse thread);
//   - with a client of the token sending /hook bodies of a million keys that name their session
//     last, back to back (each parsed for a while);
//   - with a client of the token opening a /hook a second whose body's start never comes.
// The first two kinds hold nobody; the last two hold other sessions' events until the first
// 4 KiB of their body are in, or for half a second at most (the server's sweep may add 250 ms).
// Target: in each of the last three, the worst within 750 ms of the worst beside the burners
// alone: printed last.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hook_bench.h"

namespace {

constexpr auto kMeasure = std::chrono::seconds(10);
constexpr int kTokenless = 4;
// As many CPU-burning threads a processor as make the load the program meets on a busy machine.
constexpr unsigned kBurnersACore = 4;
constexpr std::size_t kDecideBody = (8u << 20) - 64;

// A client's loop: connect, send the request, read the reply, again until `stop`; blocking.
void send_back_to_back(const tcp::endpoint& server, const std::string& request,
                       const std::atomic<bool>& stop, std::atomic<int>& answered) {
  asio::io_context ioc;
  while (!stop) {
    if (exchange(ioc, server, request) >= 0)
      ++answered;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Phase {
  const char* what;
  Latency latency;
  int answered = 0;  // requests of the other clients answered
};

void print(const Phase& p) {
  if (p.latency.ms.empty()) {
    std::printf("held events: %-48s no valid /hook answered, %d failed\n", p.what, p.latency.failed);
    return;
  }
  std::printf("held events: %-48s %4zu valid /hook: p50 %6.1f ms, p90 %6.1f ms, p99 %6.1f ms, "
              "worst %6.1f ms, %d failed; %d of theirs answered\n",
              p.what, p.latency.ms.size(), p.latency.at(0.5), p.latency.at(0.9), p.latency.at(0.99),
              p.latency.ms.back(), p.latency.failed, p.answered);
}

}  // namespace

int main() {
  auto server = start_bench_server();
  if (!server) return 1;
  const std::uint16_t port = server->port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  const std::string request = hook_request(port, small_hook_body(), /*close=*/true);

  std::atomic<bool> burning{true};
  std::vector<std::thread> burners;
  for (unsigned i = 0; i < kBurnersACore * std::max(1u, std::thread::hardware_concurrency()); ++i)
    burners.emplace_back([&burning] {
      volatile std::uint64_t spin = 0;
      while (burning) spin = spin + 1;
    });

  std::vector<Phase> phases;
  phases.push_back({"beside the CPU burners alone", measure_fresh(endpoint, request, kMeasure), 0});

  {
    std::string body = R"({"hook_event_name":"PermissionRequest","session_id":"tokenless","pad":")";
    body += std::string(kDecideBody - body.size() - 2, 'x') + "\"}";
    const std::string decide = fmt::format(
        "POST /decide HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "X-Quellstow-Nonce: {}\r\nX-Quellstow-Mac: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        port, std::string(32, 'a'), std::string(64, '0'), body.size(), body);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kTokenless; ++i)
      clients.emplace_back([&] { send_back_to_back(endpoint, decide, stop, answered); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latency l = measure_fresh(endpoint, request, kMeasure);
    stop = true;
    for (auto& t : clients) t.join();
    phases.push_back({"+ 4 tokenless 8 MiB /decide bodies", std::move(l), answered.load()});
  }

  {
    std::string body = R"({"hook_event_name":"Notification")";
    for (int i = 0; i < 1'000'000; ++i) body += fmt::format(",\"key{}\":{}", i, i);
    body += R"(,"session_id":"heavy"})";
    const std::string heavy = hook_request(port, body, /*close=*/true);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread client([&] { send_back_to_back(endpoint, heavy, stop, answered); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latency l = measure_fresh(endpoint, request, kMeasure);
    stop = true;
    client.join();
    phases.push_back({"+ 10^6-key /hook bodies, session last", std::move(l), answered.load()});
  }

  {
    const std::string start = fmt::format(
        "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "X-Quellstow-Token: {}\r\nContent-Length: 1000\r\n\r\n{{\"hook_event_name\":\"Stop\",",
        port, kBenchToken);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread client([&] {
      asio::io_context ioc;
      std::vector<std::unique_ptr<tcp::socket>> open;  // kept until the server ends them
      while (!stop) {
        try {
          auto socket = std::make_unique<tcp::socket>(ioc);
          socket->connect(endpoint);
          asio::write(*socket, asio::buffer(start));
          open.push_back(std::move(socket));
          ++opened;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latency l = measure_fresh(endpoint, request, kMeasure);
    stop = true;
    client.join();
    phases.push_back({"+ a /hook a second, its body's start held", std::move(l), opened.load()});
  }
  burning = false;
  for (auto& t : burners) t.join();

  for (const auto& p : phases) print(p);
  for (const auto& p : phases)
    if (p.latency.ms.empty()) {
      std::fflush(stdout);
      std::_Exit(1);
    }
  const double alone = phases[0].latency.ms.back();
  const double decide_over = phases[1].latency.ms.back() - alone;
  const double heavy_over = phases[2].latency.ms.back() - alone;
  const double slow_over = phases[3].latency.ms.back() - alone;
  std::printf("held events: worst over the burners alone: %+.1f ms with the tokenless /decide bodies, "
              "%+.1f ms with the heavy bodies, %+.1f ms with the slow starts (target < 750 ms)\n",
              decide_over, heavy_over, slow_over);
  std::fflush(stdout);
  std::_Exit(decide_over < 750 && heavy_over < 750 && slow_over < 750 ? 0 : 1);
}
