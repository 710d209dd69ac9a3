#include "bridge/lookups.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "state/state.h"

namespace {

struct LookupQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::set<std::pair<const SharedState*, std::string>> keys;  // waiting or running
  bool started = false;
};

LookupQueue& lookup_queue() {
  static auto* queue = new LookupQueue;  // its thread serves until the process ends
  return *queue;
}

void run_lookups(LookupQueue& queue) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock guard(queue.lock);
      queue.ready.wait(guard, [&] { return !queue.jobs.empty(); });
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

bool post_lookup(SharedState& shared, std::string key, std::move_only_function<void()> job,
                 std::size_t max_waiting) {
  auto owner = shared.weak_from_this().lock();
  if (!owner) return false;
  LookupQueue& queue = lookup_queue();
  {
    std::lock_guard guard(queue.lock);
    if (queue.jobs.size() >= max_waiting) return false;
    auto entry = std::make_pair(static_cast<const SharedState*>(&shared), std::move(key));
    if (queue.keys.contains(entry)) return false;
    // Without its thread nothing would run the job, nor answer what it holds: not taken, so the
    // caller answers (and the next lookup tries to start the thread again).
    if (!queue.started)
      queue.started = spawn_worker([&queue] { run_lookups(queue); }, "the window lookup");
    if (!queue.started) return false;
    queue.keys.insert(entry);
    queue.jobs.push_back([owner, entry = std::move(entry), job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what the job held (a request to answer, say) goes before its key
      LookupQueue& queue = lookup_queue();
      std::lock_guard guard(queue.lock);
      queue.keys.erase(entry);
    });
  }
  queue.ready.notify_one();
  return true;
}

