// What every test may use: a temporary folder, an environment-variable guard, a wait for a
// condition, and a private desktop held for one scope.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern "C" char** environ;

// A new empty folder under the system's temporary folder, removed with all it holds at the end
// of its scope (after giving its owner full rights back, so a test may take some away).
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view prefix = "qs-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A test waits for what it checks, never for a fixed time: `ready` is asked every `step` until it
// holds or `limit` has passed (checked once more at the end). A minute, the least limit, is what
// a machine ten times slower than a quiet one still meets for anything a test waits on; the
// wait ends as soon as the condition holds, so a generous limit costs nothing when all is well.
inline constexpr std::chrono::milliseconds kLeastWait = std::chrono::seconds(60);
template <typename Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit = kLeastWait,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + std::max(limit, kLeastWait);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(ready());
}

// The other side: what must NOT happen. True when `condition` holds at every look for the whole
// of `span` (a wait for the change would never end when all is well).
template <typename Condition>
bool holds_for(Condition&& condition, std::chrono::milliseconds span,
               std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) return false;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(condition());
}

// Sets (or, with nullptr, unsets) an environment variable for one scope and puts the old value
// back at its end.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

// A private desktop for one scope, from scripts/desktop-session (the starter of every desktop
// test, the benchmarks and scripts/run-app): `parts` as the script takes them ("x", "x,wm",
// "bus", ...). While it lives, the variables the script reports (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS) name it; `error` holds what the script said when it didn't start.
// Closing the script's standard input ends the desktop, also when the test process dies.
struct DesktopSession {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string error;
  std::deque<EnvVar> vars;

  // `screen` ("1366x768") sizes the screen; empty keeps the script's own.
  explicit DesktopSession(const std::string& parts, const std::string& screen = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      error = "no pipe";
      return;
    }
    std::string script = QS_SOURCE_DIR "/scripts/desktop-session";
    std::string only = "--only";
    std::string screen_option = "--screen", screen_size = screen;
    std::vector<char*> argv{script.data(), only.data(), const_cast<char*>(parts.c_str())};
    if (!screen_size.empty()) {
      argv.push_back(screen_option.data());
      argv.push_back(screen_size.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];  // kept open while the script runs: a write to a closed pipe would end it
    if (rc != 0) {
      pid = -1;
      error = "couldn't run " + script;
      return;
    }
    // NAME=value lines, then an empty one once the desktop is ready; anything else is the
    // script's complaint.
    std::string text, line;
    char c;
    while (::read(output, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.empty()) return;
      text += line + "\n";
      if (auto eq = line.find('='); eq != std::string::npos && eq > 0 &&
                                    line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == eq)
        vars.emplace_back(line.substr(0, eq), line.c_str() + eq + 1);
      line.clear();
    }
    vars.clear();
    error = text + line;
    if (error.empty()) error = "desktop-session ended without a word";
  }
  ~DesktopSession() {
    vars.clear();
    if (input >= 0) ::close(input);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (output >= 0) ::close(output);
  }
  bool ok() const { return error.empty(); }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
};
