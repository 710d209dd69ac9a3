// The Linux application handle. The shell fills in the hooks when it starts; a recording
// handle (tests) has none and keeps what is emitted.
#pragma once
#include <mutex>

#include "platform/platform.h"

namespace platform {

struct App {
  bool recording = false;
  std::mutex emitted_lock;
  std::vector<Emitted> emitted;

  // Set by the shell: deliver an event (already on any thread; must not block) and post work.
  std::function<std::expected<void, std::string>(std::string_view label, std::string_view event,
                                                 std::string payload)>
      deliver;
  std::function<bool(std::function<void()>)> post;
};

}  // namespace platform
