// Work that must never hold up the hook server's thread: a queue of jobs with a thread of its
// own (the server's parse thread is one), and the two lookup threads: the trace thread, which
// walks a hook client's ancestors in /proc while the client is still there, and the window
// thread, which asks the window system for a session's terminal window.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

struct SharedState;

// Jobs run in order by one thread that serves until the process ends (start it with
// spawn_worker and run_job_queue).
struct JobQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
};
// The thread's loop: takes each job in turn and runs it; a job that throws is one line on
// stderr, after `what`, and the loop goes on.
[[noreturn]] void run_job_queue(JobQueue& queue, const char* what);
// Appends a job and wakes the thread.
void push_job(JobQueue& queue, std::move_only_function<void()> job);

// How many processes a trace walks up from the hook's client, that one included.
inline constexpr std::size_t kMaxAncestors = 24;

// Jobs waiting on one lookup thread at most; a job past it is not taken.
inline constexpr std::size_t kMaxWaitingLookups = 64;

// Runs `job` on the trace thread (started at the first call): jobs that read a few /proc files
// of a hook's client and its ancestors, by the client's process id. At most one job per key
// waits or runs at a time: false when the job was not taken (one with its key is under way,
// kMaxWaitingLookups jobs wait already, no thread, or `shared` isn't owned by a shared_ptr).
bool post_trace(SharedState& shared, std::string key, std::move_only_function<void()> job);
// The same on the window thread: jobs that ask the window system (a session's terminal window).
bool post_window_lookup(SharedState& shared, std::string key, std::move_only_function<void()> job);
