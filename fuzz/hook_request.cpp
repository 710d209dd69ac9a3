// Raw bytes of one connection through the hook server's head checks, body rules, routing and
// handlers, without a socket. Checks that every reply is well formed HTTP.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/serve_bytes.h"
#include "state/state.h"
#include "platform/null/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::App* app = platform::make_recording_app();
  SharedState shared;
  shared.app = app;
  shared.config.value.token = "0123456789abcdef0123456789abcdef";
  shared.config.value.port = 47823;
  std::string out = serve_bytes(shared, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.empty() && !out.starts_with("HTTP/1.")) __builtin_trap();
  platform::take_emitted(app);
  return 0;
}
