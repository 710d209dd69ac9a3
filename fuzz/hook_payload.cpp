// Hook payloads into the session model: any JSON value, applied on top of the sessions the
// earlier inputs left (bounded by the model's own limits).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SharedState* shared = [] {
    auto* s = new SharedState;
    s->app = platform::make_recording_app();
    return s;
  }();
  auto payload = json::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  handle_hook_event(*shared, decode_hook_event(*payload));
  for (const auto& e : platform::take_emitted(shared->app))
    if (!json::read(e.payload)) __builtin_trap();  // the page always gets valid JSON
  return 0;
}
