/*
 * Helpers for the whole process: fatal stops it with a message, workers get 2 MiB stacks, and
 * now_ms reads the wall clock.
 */
#include "state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

void fatal(std::string_view message) {
  // The precision in %.*s bounds the output to the view's size, so the view need not end in a zero
  // byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void spawn_worker(std::function<void()> body) {
  if (!platform::spawn_thread(std::move(body), 2 * 1024 * 1024)) fatal("failed to spawn thread");
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 instead of wrapping around.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
