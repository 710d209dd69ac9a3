// The null input idle time: as the script says (0 without a display, like the real one).
#include "platform/null/script.h"

namespace platform {

std::uint64_t input_idle_ms() {
  std::uint64_t idle = 0;
  null::peek([&](const null::Desktop& d) {
    if (d.display) idle = d.idle_ms;
  });
  return idle;
}

}  // namespace platform
