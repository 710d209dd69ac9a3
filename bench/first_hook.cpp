// The first /hook of a new session against one of a known session: a new session's window
// lookup (its client traced by the process id its socket names, then the window looked for)
// runs off the hook thread, so its first event is answered as fast as any other. Alternates
// 200 SessionStart events of new sessions with 200 PreToolUse events of a known one, each on
// a fresh connection as the hook line sends them, connect to reply. Prints the medians and
// their ratio, with the target (a new session's first /hook at most 2x a known one's) last.
#include "hook_bench.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto bench = start_bench_server();
  if (!bench) return 1;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), bench->port);
  asio::io_context ioc;
  constexpr int kRounds = 200;
  std::vector<double> fresh, known;
  int failed = 0;
  const std::string warm = hook_request(
      bench->port, R"({"session_id":"known","hook_event_name":"SessionStart","cwd":"/home/ana/src/shop"})");
  if (round_trip(ioc, server, warm) < 0) ++failed;
  for (int i = 0; i < kRounds; ++i) {
    const std::string first = hook_request(
        bench->port,
        fmt::format(R"({{"session_id":"new-{}","hook_event_name":"SessionStart","cwd":"/home/ana/src/shop"}})", i));
    const std::string next = hook_request(
        bench->port,
        fmt::format(R"({{"session_id":"known","hook_event_name":"PreToolUse","cwd":"/home/ana/src/shop",)"
                    R"("tool_name":"Bash","tool_input":{{"command":"ls"}},"tool_use_id":"t{}"}})", i));
    double a = round_trip(ioc, server, first);
    double b = round_trip(ioc, server, next);
    if (a < 0 || b < 0) ++failed;
    else {
      fresh.push_back(a);
      known.push_back(b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fresh.empty()) {
    std::fprintf(stderr, "every request failed\n");
    return 1;
  }
  const double f = median(fresh), k = median(known);
  std::sort(fresh.begin(), fresh.end());
  std::printf("new session's first /hook: median %.2f ms, worst %.2f ms; known session's: median "
              "%.2f ms; %d failed\n",
              f, fresh.back(), k, failed);
  std::printf("first /hook of a new session vs a known one: %.2fx (target <= 2x)\n", f / k);
  std::fflush(stdout);
  std::_Exit(0);
}
