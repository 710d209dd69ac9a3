// The null backend, for tests and benchmarks: an application with no windows that records
// every emitted event and runs posted work at once on the posting thread.
#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

App* make_recording_app();

struct Emitted {
  std::string label;
  std::string event;
  std::string payload;
};
// What was emitted since the last call, oldest first.
std::vector<Emitted> take_emitted(App* app);

}  // namespace platform
