// /activity bodies applied one after another: 6,000 running activities added (each change sends
// the list to the island), in three rounds of 2,000 so that a cost growing with the list shows
// as rounds growing; then seven running bodies with 30 MiB commands. Target: adding costs
// under 2 ms an event in every round (14 s, 61 s and 210 s for 2,000, 4,000 and 6,000 when
// every change copied and wrote the whole list); printed last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bridge/activities.h"
#include "bridge/server.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace {

using Clock = std::chrono::steady_clock;

json::Value running(int i, const std::string& command) {
  return json::Value{{"id", fmt::format("run-{:06}-{:016x}", i, i * 2654435761u)},
                     {"state", "running"},
                     {"command", command},
                     {"cwd", fmt::format("/home/ana/src/project-{}", i % 40)}};
}

}  // namespace

int main() {
  SharedState shared;
  shared.app = platform::make_recording_app();
  const std::string command = "npm run build -- --filter=shop && npm test -- --coverage";
  double worst = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (int i = round * 2000; i < (round + 1) * 2000; ++i) {
      handle_activity(shared, running(i, command));
      platform::take_emitted(shared.app);  // the shell hands each text on and frees it
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 2000;
    worst = std::max(worst, ms);
    std::printf("activities_many: activities %d to %d: %.3f ms an event\n", round * 2000 + 1,
                (round + 1) * 2000, ms);
  }
  const std::string huge(30u << 20, 'x');
  double huge_ms = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < 7; ++i) {
    json::Value body = running(100'000 + i, huge);
    auto t0 = Clock::now();
    handle_activity(shared, body);
    huge_ms = std::max(huge_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto emitted = platform::take_emitted(shared.app);
    if (!emitted.empty()) bytes = emitted.back().payload.size();
  }
  std::printf("activities_many: 30 MiB commands: at most %.1f ms a body, `activities` %.2f MB\n",
              huge_ms, bytes / 1e6);
  std::printf("activities_many: 6,000 running activities added: at most %.3f ms an event in a "
              "round (target < 2 ms)\n",
              worst);
}
