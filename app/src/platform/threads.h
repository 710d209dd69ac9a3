// Threads with a stack size of their own, and their names.
#pragma once
#include <cstddef>
#include <functional>

namespace platform {

// Starts a detached thread with the given stack size. False when the system refuses.
bool spawn_thread(std::function<void()> body, std::size_t stack_bytes);

// Runs `body` on a new thread with the given stack and waits for it; false when the thread
// can't be started.
bool run_thread_and_wait(std::function<void()> body, std::size_t stack_bytes);

// Names the calling thread as the system's process tables show it (at most 15 bytes).
void name_this_thread(const char* name);

}  // namespace platform
