// A session's terminal window, as last looked up.
#pragma once
#include <cstdint>

#include "platform/windows.h"

struct WindowEntry {
  bool found = false;
  platform::WindowId window = 0;
  std::uint64_t checkedMs = 0;
};
