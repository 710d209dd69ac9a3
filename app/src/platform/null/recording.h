// The null backend's application, for tests and benchmarks: it records every emitted event
// and runs posted work at once on the posting thread (its desktop: platform/null/script.h).
#pragma once
#include <string>
#include <vector>

#include "platform/app.h"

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
