// The application handle behind platform::App, shared by the backends: the shell fills in
// the hooks when it starts; the null backend's recording application fills in its own.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace platform {

struct App {
  // Set by the shell: deliver an event (already on any thread; must not block) and post work.
  std::function<std::expected<void, std::string>(std::string_view label, std::string_view event,
                                                 std::string payload)>
      deliver;
  std::function<bool(std::function<void()>)> post;
};

}  // namespace platform
