/*
 * Implements emit and run_on_main by forwarding to the deliver and post hooks stored on App,
 * failing when the handle or its hook is missing, so a handle the shell has not filled in yet just
 * reports an error or false. It also holds the glibc allocator tuning and the helpers that start
 * threads with a chosen stack size, one joined before returning and one detached.
 */
#include "platform/app_handle.h"
#include "platform/self.h"
#include "platform/threads.h"

#include <malloc.h>
#include <pthread.h>

#include <memory>
#include <utility>

namespace platform {

std::expected<void, std::string> emit(App* app, std::string_view label, std::string_view event,
                                      std::string payload_json) {
  if (!app) return std::unexpected("the application isn't running");
  if (!app->deliver) return std::unexpected("the application isn't running");
  return app->deliver(label, event, std::move(payload_json));
}

bool run_on_main(App* app, std::function<void()> fn) {
  if (!app) return false;
  return app->post && app->post(std::move(fn));
}

// Limits malloc to two arenas and serves every block of 1 MiB (1 << 20 = 1048576 bytes) or more
// with its own mmap, which goes back to the system as soon as it is freed.
void keep_little_freed_memory() {
  // A fixed threshold also stops glibc from raising it to the size of each large block freed
  // (up to 32 MiB), after which such blocks would come from, and stay in, the arenas.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// With a padding of 0, malloc_trim releases as much free heap memory to the system as glibc can.
void give_back_freed_memory() { malloc_trim(0); }

// Passing &body to the thread is sound because this call joins the thread before body leaves
// scope. When pthread_create fails, the body never runs and the result is false.
bool run_thread_and_wait(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(tid, nullptr);
  return true;
}

// The detached thread outlives this call, so the body is moved to the heap. The thread's
// unique_ptr deletes it after the body returns, and it is deleted here when the thread can't be
// created. True means only that the thread started.
bool spawn_thread(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* boxed = new std::function<void()>(std::move(body));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    return false;
  }
  return true;
}

}  // namespace platform
