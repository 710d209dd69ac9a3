#include "state/runtime.h"

#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "state/state.h"

namespace {

constexpr int kWorkers = 2;

}  // namespace

boost::asio::io_context& async_runtime() {
  // Never destroyed: the workers run until the process ends, like every other worker thread.
  static auto* context = new boost::asio::io_context(kWorkers);
  static std::once_flag started;
  std::call_once(started, [] {
    static auto* guard = new auto(boost::asio::make_work_guard(*context));
    (void)guard;
    for (int i = 0; i < kWorkers; ++i)
      spawn_worker([] {
        for (;;) {
          // A task that throws is dropped; the worker goes on with the next one.
          try {
            context->run();
            return;
          } catch (...) {
          }
        }
      });
  });
  return *context;
}

void run_async(std::function<void()> task) {
  boost::asio::post(async_runtime(), std::move(task));
}
