/*
 * Keeps one scripted Desktop for the whole process behind one mutex. script changes it and then
 * wakes every waiter; peek and snapshot read it under the same lock. wait_for sleeps on the
 * condition variable until its predicate holds. Wake-up flags are atomics outside the lock, which
 * wake pairs with a notify.
 */
#include "platform/null/script.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::null {

namespace {

struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  Desktop desktop;
};

Shared& shared() {
  static Shared* one = new Shared;  // lives as long as the process, like the backend's threads
  return *one;
}

}  // namespace

void script(const std::function<void(Desktop&)>& change) {
  auto& s = shared();
  {
    std::lock_guard guard(s.lock);
    change(s.desktop);
  }
  // The notify comes after the lock is released, so woken waiters don't immediately block on it
  // again.
  s.changed.notify_all();
}

void peek(const std::function<void(const Desktop&)>& read) {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  read(s.desktop);
}

Desktop snapshot() {
  auto& s = shared();
  std::lock_guard guard(s.lock);
  return s.desktop;
}

void reset() {
  script([](Desktop& d) { d = Desktop{}; });
}

void set_players(std::vector<MediaPlayerInfo> players) {
  script([&](Desktop& d) {
    d.players = std::move(players);
    ++d.media_signals;
  });
}

// The predicate runs under the lock and may change the desktop, as the waits do when they consume
// queued presses. A negative timeout waits with no end and returns true. Otherwise the predicate's
// last answer is returned, so the result is false on a timeout; with zero the predicate is checked
// once.
bool wait_for(const std::function<bool(Desktop&)>& ready, int timeout_ms) {
  auto& s = shared();
  std::unique_lock guard(s.lock);
  auto check = [&] { return ready(s.desktop); };
  if (timeout_ms < 0) {
    s.changed.wait(guard, check);
    return true;
  }
  return s.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), check);
}

void wake() {
  auto& s = shared();
  { std::lock_guard guard(s.lock); }  // a waiter between its look and its sleep hears it
  s.changed.notify_all();
}

// exchange clears the flag as it reads it, so one signal is taken once. A null wakeup gives false.
bool take_wakeup(Wakeup* wakeup) { return wakeup && wakeup->signalled.exchange(false); }

}  // namespace platform::null
