// Test helpers for the command and setting tests: a temporary folder, a shared state on a
// recording application with its config.json in a temporary XDG_CONFIG_HOME, and a fake
// desktop whose default handler for web addresses, folders and files is a script that
// writes down what it was asked to open.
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

// The fake desktop, set up once per process (GIO reads its folders once).
struct FakeDesktop {
  TempDir root;
  fs::path log = root.path / "opened.txt";
  std::deque<EnvVar> vars;

  FakeDesktop() {
    fs::path data = root.path / "data", config = root.path / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::path script = root.path / "record.sh";
    put(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    put(data / "applications" / "qs-test.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;"
            "application/json;text/plain;application/octet-stream;\n");
    std::string defaults =
        "[Default Applications]\nx-scheme-handler/http=qs-test.desktop\n"
        "x-scheme-handler/https=qs-test.desktop\ninode/directory=qs-test.desktop\n"
        "application/json=qs-test.desktop\ntext/plain=qs-test.desktop\n"
        "application/octet-stream=qs-test.desktop\n";
    put(data / "applications" / "mimeapps.list", defaults);
    put(config / "mimeapps.list", defaults);
    vars.emplace_back("XDG_DATA_HOME", data.c_str());
    // The system's folders stay after ours (other tests' programs need their data); our
    // defaults come first all the same.
    vars.emplace_back("XDG_DATA_DIRS", (data.string() + ":/usr/local/share:/usr/share").c_str());
    vars.emplace_back("XDG_CONFIG_HOME", config.c_str());
    // No session bus: nothing may be started through D-Bus, nor a bus autolaunched.
    vars.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qs-test-bus");
  }

  // Forgets what was opened before.
  void reset() {
    std::error_code ec;
    fs::remove(log, ec);
  }

  // What the handler was asked to open so far, once `lines` requests have arrived (or 5 s).
  std::string opened(std::size_t lines = 1) {
    for (int i = 0; i < 100; ++i) {
      std::string text = get(log);
      if (text != "<missing>" &&
          static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
        return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return get(log);
  }
};

inline FakeDesktop& fake_desktop() {
  static FakeDesktop* desktop = new FakeDesktop;
  return *desktop;
}

}  // namespace testing_desktop
