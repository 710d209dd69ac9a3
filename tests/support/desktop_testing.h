// Test helpers for the command and setting tests: a temporary folder and a shared state on a
// recording application with its config.json in a temporary XDG_CONFIG_HOME.
#pragma once
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/state.h"
#include "tests/support/support.h"
#include "core/wiring.h"
#include "platform/null/recording.h"

namespace testing_desktop {

namespace fs = std::filesystem;

using ::TempDir;

inline void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A SharedState as set-up makes it, on a recording application, saving into `dir`.
struct Fixture {
  TempDir dir;
  EnvVar config_home{"XDG_CONFIG_HOME", dir.path.c_str()};
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  PreviousForeground before;
  Fixture() {
    shared->app = platform::make_recording_app();
    install_set_up_calls(*shared);
    shared->config_path = dir.path / "com.quellstow.app" / "config.json";
    shared->config.value.token = "0123456789abcdef0123456789abcdef";
    platform::take_emitted(shared->app);
  }
};

}  // namespace testing_desktop
