// An ask's way to its card, as Claude Code drives it: for each of 24 asks, the hook lines
// of the events before it run as Claude Code runs them (`sh -c '… quellstow-run --event …'`,
// as the installer writes them, not waited for: a
// new session's SessionStart, which looks up its terminal window, and the ask's PreToolUse),
// then the permission hook, `quellstow-run --decide`, gets the PermissionRequest on its
// standard input. Timed from the hook's start to the `asks` event that carries the ask (what
// the island draws its card from); the ask is then allowed as from the island. Prints p50,
// p95 and the worst in milliseconds, with the target. The target: p95 at most 150 ms on a quiet
// machine and no ask over 300 ms. Before it, the floor: quellstow-run's own start and owner
// check, to its first byte on a bare listener. The program is started from the build folder
// (make bench).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/ask_list.h"
#include "bridge/asks.h"
#include "bridge/hooks.h"
#include "bridge/server.h"
#include "platform/null/recording.h"
#include "state/state.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr int kAsks = 24;

// Starts `argv` with `input` on its standard input (closed after it); its pid, or 0.
pid_t start(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (pid > 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

std::string payload(std::string_view session, std::string_view event, std::string_view rest) {
  return fmt::format(R"({{"session_id":"{}","hook_event_name":"{}","cwd":"/home/ana/src/shop"{}}})",
                     session, event, rest);
}

// The floor: quellstow-run's own way to its first byte on a bare listener of this process
// (its start, the settings, the owner check of the listener in /proc/net/tcp), in ms.
std::vector<double> wrapper_floor(const std::string& wrapper, const std::filesystem::path& dir, int runs) {
  std::vector<double> out;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return out;
  const auto floor_dir = dir / "floor";
  std::filesystem::create_directories(floor_dir);
  std::ofstream(floor_dir / "config.json")
      << fmt::format(R"({{"port":{},"token":"{}"}})", ntohs(addr.sin_port), kToken);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    pid_t pid = start({wrapper, "--decide", std::to_string(ntohs(addr.sin_port)), "--settings-dir",
                       floor_dir.string()},
                      payload("floor", "PermissionRequest", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"));
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char byte;
    if (c >= 0 && read(c, &byte, 1) == 1)
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (c >= 0) close(c);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(listener);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main() {
  const std::filesystem::path build = std::filesystem::current_path();
  const std::string wrapper = (build / "quellstow-run").string();
  if (!std::filesystem::exists(wrapper)) {
    std::fprintf(stderr, "run from the build folder: no %s\n", wrapper.c_str());
    return 1;
  }
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.token = std::string(kToken);
  auto port = start_hook_server_on(shared, 0);
  if (!port) {
    std::fprintf(stderr, "couldn't start the hook server: %s\n", port.error().c_str());
    return 1;
  }
  {
    std::lock_guard guard(shared->config.lock);
    shared->config.value.port = *port;
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qs-ask-card-{}", getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << fmt::format(R"({{"port":{},"token":"{}"}})", *port, kToken);
  const HookCommands lines = make_hook_commands(*port, dir, build);
  const std::string& hook_line = lines.event_command;

  std::vector<double> ms;
  std::vector<pid_t> hooks;
  for (int i = 0; i < kAsks; ++i) {
    const std::string command = fmt::format("echo ask-{}", i);
    const std::string input = fmt::format(R"(,"tool_name":"Bash","tool_input":{{"command":"{}"}})", command);
    const std::string prompt = fmt::format(R"(,"prompt_id":"p{}")", i);
    // Claude Code starts the event hooks and goes on without waiting for them.
    hooks.push_back(start({"/bin/sh", "-c", hook_line},
                          payload(fmt::format("new-{}", i), "SessionStart", R"(,"source":"startup")")));
    hooks.push_back(start({"/bin/sh", "-c", hook_line},
                          payload("asking", "PreToolUse",
                                  prompt + input + fmt::format(R"(,"tool_use_id":"t{}")", i))));
    const auto t0 = Clock::now();
    pid_t decide_hook = start({"/bin/sh", "-c", lines.decide_command},
                              payload("asking", "PermissionRequest", prompt + input));
    if (decide_hook <= 0) {
      std::fprintf(stderr, "couldn't start %s\n", wrapper.c_str());
      return 1;
    }
    // The card: the `asks` event that lists this ask.
    bool shown = false;
    int status = 0;
    bool ended = false;
    while (!shown && !ended && Clock::now() - t0 < std::chrono::seconds(30)) {
      for (const auto& e : platform::take_emitted(shared->app))
        if (e.event == "asks" && e.payload.find(command) != std::string::npos) shown = true;
      if (!shown) ended = waitpid(decide_hook, &status, WNOHANG) == decide_hook;
      if (!shown && !ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!shown) {
      std::fprintf(stderr, "ask %d never showed (%s after %.0f ms)\n", i + 1,
                   ended ? fmt::format("quellstow-run ended, status {}", status).c_str() : "still waiting",
                   std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      kill(decide_hook, SIGKILL);
      std::_Exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Allowed from the island.
    {
      std::lock_guard guard(shared->asks.lock);
      for (const auto& ask : shared->asks.value)
        if (ask.view.tool == "Bash" && json::text_field(ask.view.input, "command") &&
            *json::text_field(ask.view.input, "command") == command) {
          const std::string nonce = ask.view.nonce;
          (void)decide(shared->asks.value, kToken, nonce, "allow", nullptr);
          break;
        }
    }
    emit_asks(*shared);
    waitpid(decide_hook, nullptr, 0);
    for (pid_t h : hooks) waitpid(h, nullptr, 0);
    hooks.clear();
    std::printf("ask %2d: %.1f ms\n", i + 1, ms.back());
  }
  const auto floor = wrapper_floor(wrapper, dir, 12);
  std::filesystem::remove_all(dir);
  if (!floor.empty())
    std::printf("floor: quellstow-run to its first byte on a bare listener: median %.1f ms, worst %.1f ms\n",
                floor[floor.size() / 2], floor.back());
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf("ask to card over %d asks through quellstow-run: p50 %.1f ms, p95 %.1f ms, worst %.1f ms "
              "(target: p95 <= 150 ms on a quiet machine, none over 300 ms)\n",
              kAsks, at(0.5), at(0.95), ms.back());
  std::fflush(stdout);
  std::_Exit(0);  // the server's threads serve until the process ends
}
