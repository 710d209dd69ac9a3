// Cost of one hook event in the session model when many sessions are live: the event updates
// one session, and `sessions` carries them all to the island. Also what a flood of huge fields
// leaves in memory. Targets: with 1,000 sessions an event costs under 2 ms; one event's stored
// size stays bounded whatever the payload's field sizes. The last line is the 1,000-session cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace {

json::Value event(const std::string& session, int i) {
  return json::Value{{"session_id", session},
                     {"hook_event_name", i % 2 ? "PostToolUse" : "PreToolUse"},
                     {"cwd", "/home/ana/src/project-" + session},
                     {"transcript_path", "/home/ana/.claude/projects/x/" + session + ".jsonl"},
                     {"tool_name", "Bash"},
                     {"tool_use_id", fmt::format("toolu_{:020}", i)},
                     {"tool_input", {{"command", "npm run build -- --filter=shop && echo done"}}}};
}

double per_event_us(SharedState& shared, int sessions, int events) {
  for (int s = 0; s < sessions; ++s) handle_hook_event(shared, decode_hook_event(event(fmt::format("s{:05}", s), 0)));
  platform::take_emitted(shared.app);
  std::vector<json::Value> payloads;
  for (int i = 0; i < events; ++i) payloads.push_back(event(fmt::format("s{:05}", i % sessions), i + 1));
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& p : payloads) {
    handle_hook_event(shared, decode_hook_event(p));
    platform::take_emitted(shared.app);  // the shell hands each text on and frees it
  }
  auto t1 = std::chrono::steady_clock::now();
  platform::take_emitted(shared.app);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / events;
}

}  // namespace

int main() {
  {
    SharedState shared;
    shared.app = platform::make_recording_app();
    std::printf("session_events: 1 session: %.1f us an event\n", per_event_us(shared, 1, 5000));
  }
  {
    // 30 MiB fields, as a hostile local process could send them.
    SharedState shared;
    shared.app = platform::make_recording_app();
    std::string huge(30 << 20, 'x');
    json::Value p = {{"session_id", "huge"}, {"hook_event_name", "PreToolUse"}, {"cwd", "/" + huge},
                     {"tool_name", "Bash"}, {"tool_input", {{"command", huge}}}};
    handle_hook_event(shared, decode_hook_event(p));
    auto emitted = platform::take_emitted(shared.app);
    std::size_t bytes = emitted.empty() ? 0 : emitted.back().payload.size();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) handle_hook_event(shared, decode_hook_event(event("other", i)));
    auto t1 = std::chrono::steady_clock::now();
    platform::take_emitted(shared.app);
    std::printf("session_events: after a 30 MiB cwd and command: `sessions` is %zu bytes, a later "
                "event %.1f us\n",
                bytes, std::chrono::duration<double, std::micro>(t1 - t0).count() / 20);
  }
  SharedState shared;
  shared.app = platform::make_recording_app();
  double us = per_event_us(shared, 1000, 2000);
  std::printf("session_events: 1,000 sessions: %.1f us an event (target < 2000 us)\n", us);
}
