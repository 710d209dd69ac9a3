// /activity bodies into the activities: any JSON value, applied on top of the runs the earlier
// inputs left. Checks the bounds the list keeps and that the page always gets valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/activities.h"
#include "bridge/server.h"
#include "state/state.h"
#include "platform/null/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SharedState* shared = [] {
    auto* s = new SharedState;
    s->app = platform::make_recording_app();
    return s;
  }();
  auto body = json::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  handle_activity(*shared, *body);
  for (const auto& e : platform::take_emitted(shared->app))
    if (!json::read(e.payload)) __builtin_trap();
  std::lock_guard guard(shared->activities.lock);
  if (shared->activities.value.size() > kMaxActivities) __builtin_trap();
  for (const auto& [id, a] : shared->activities.value)
    if (written_size(id) > kMaxIdBytes || written_size(a.command) > kMaxTaskBytes ||
        written_size(a.cwd) > kMaxPathBytes)
      __builtin_trap();
  return 0;
}
