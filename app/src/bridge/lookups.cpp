/*
 * Runs jobs on threads of their own. run_job_queue is a worker's endless loop: it sleeps on the
 * condition variable, takes the front job under the lock and runs it with the lock released, and
 * push_job appends a job and wakes one waiter. Each of the two lookup queues is created on first
 * use and adds a set of (state, key) pairs and a count of waiting jobs, guarded by its own mutex.
 * post_to takes a job only if its state is owned by a shared_ptr, its key is not already in the
 * set, fewer than kMaxWaitingLookups jobs wait, and the worker thread is running or can be
 * started.
 */
#include "bridge/lookups.h"

#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "state/state.h"

void run_job_queue(JobQueue& queue, const char* what) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock guard(queue.lock);
      // The predicate guards against spurious wakeups, and the job runs after the lock is
      // released, so push_job never waits for a running job.
      queue.ready.wait(guard, [&] { return !queue.jobs.empty(); });
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a job failed: %s\n", what, e.what());
    }
  }
}

void push_job(JobQueue& queue, std::move_only_function<void()> job) {
  {
    std::lock_guard guard(queue.lock);
    queue.jobs.push_back(std::move(job));
  }
  queue.ready.notify_one();
}

namespace {

// A lookup thread's queue, with the keys of the jobs waiting or running on it.
struct LookupQueue {
  const char* name;
  JobQueue queue;
  std::mutex lock;
  std::set<std::pair<const SharedState*, std::string>> keys;
  std::size_t waiting = 0;
  bool started = false;
};

LookupQueue& trace_queue() {
  static auto* queue = new LookupQueue{"the trace lookup"};  // its thread serves until the end
  return *queue;
}

LookupQueue& window_queue() {
  static auto* queue = new LookupQueue{"the window lookup"};
  return *queue;
}

bool post_to(LookupQueue& lookups, SharedState& shared, std::string key,
             std::move_only_function<void()> job) {
  // The captured owner keeps the state alive until the job ends; lock() is empty when no
  // shared_ptr owns the state.
  auto owner = shared.weak_from_this().lock();
  if (!owner) return false;
  // The key is paired with the state's address, so equal keys from different states never block
  // each other.
  auto entry = std::make_pair(static_cast<const SharedState*>(&shared), std::move(key));
  {
    std::lock_guard guard(lookups.lock);
    if (lookups.waiting >= kMaxWaitingLookups || lookups.keys.contains(entry)) return false;
    // Without its thread nothing would run the job: not taken (the next post tries again).
    if (!lookups.started)
      lookups.started = spawn_worker([&lookups] { run_job_queue(lookups.queue, lookups.name); },
                                     lookups.name);
    if (!lookups.started) return false;
    lookups.keys.insert(entry);
    ++lookups.waiting;
  }
  push_job(lookups.queue, [&lookups, owner, entry = std::move(entry), job = std::move(job)]() mutable {
    {
      std::lock_guard guard(lookups.lock);
      // waiting counts only jobs not yet started: with 64 waiting and one running, a new post is
      // refused until the running one's successor starts.
      --lookups.waiting;
    }
    // What the job held (a request to answer, say) goes before its key, also when it throws.
    struct Done {
      LookupQueue& lookups;
      // This refers to the wrapper's own capture, which lives as long as the wrapper runs.
      const std::pair<const SharedState*, std::string>& entry;
      std::move_only_function<void()>& job;
      ~Done() {
        job = nullptr;
        std::lock_guard guard(lookups.lock);
        lookups.keys.erase(entry);
      }
    } done{lookups, entry, job};
    job();
  });
  return true;
}

}  // namespace

bool post_trace(SharedState& shared, std::string key, std::move_only_function<void()> job) {
  return post_to(trace_queue(), shared, std::move(key), std::move(job));
}

bool post_window_lookup(SharedState& shared, std::string key, std::move_only_function<void()> job) {
  return post_to(window_queue(), shared, std::move(key), std::move(job));
}
