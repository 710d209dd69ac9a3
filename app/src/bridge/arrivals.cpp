/*
 * Orders hook requests per session. Each request takes a numbered place when its head arrives, and
 * its handler runs only when no earlier request of its session is waiting, nor any earlier one
 * whose session is unknown and still holds all. Each call that changes a place rescans from the
 * oldest and runs handlers until none may run.
 */
#include "bridge/arrivals.h"

#include <unordered_set>

namespace {

// Runs the first request that nothing earlier holds up; false when none may run.
bool run_one(Arrivals& arrivals) {
  bool unknown_before = false;
  std::unordered_set<std::string> sessions_before;
  for (auto it = arrivals.waiting.begin(); it != arrivals.waiting.end(); ++it) {
    auto& entry = it->second;
    const auto& session = entry.session;
    // A request of no session ("") runs once checked. A named one also needs no earlier entry of
    // its session and no earlier unknown entry that holds all.
    if (entry.handle && session &&
        (session->empty() || (!unknown_before && !sessions_before.contains(*session)))) {
      auto handle = std::move(entry.handle);
      // The place is erased before the handler runs, so a handler that touches the queue finds its
      // own place gone. The scan restarts afterwards.
      arrivals.waiting.erase(it);
      handle();
      return true;
    }
    if (!session) unknown_before = unknown_before || entry.holds_all;
    else if (!session->empty()) sessions_before.insert(*session);
  }
  return false;
}

// A handler may add or remove places (it answers other connections): each run looks again.
void run_arrivals(Arrivals& arrivals) {
  while (run_one(arrivals)) {
  }
}

}  // namespace

std::uint64_t take_arrival(Arrivals& arrivals) {
  std::uint64_t id = arrivals.next++;
  arrivals.waiting.emplace(id, Arrivals::Entry{});
  return id;
}

void learn_session(Arrivals& arrivals, std::uint64_t id, std::string session) {
  auto it = arrivals.waiting.find(id);
  if (it == arrivals.waiting.end() || it->second.session) return;
  it->second.session = std::move(session);
  run_arrivals(arrivals);
}

void stop_holding(Arrivals& arrivals, std::uint64_t id) {
  auto it = arrivals.waiting.find(id);
  if (it == arrivals.waiting.end() || it->second.session || !it->second.holds_all) return;
  it->second.holds_all = false;
  run_arrivals(arrivals);
}

void arrive(Arrivals& arrivals, std::uint64_t id, std::string session,
            std::move_only_function<void()> handle) {
  auto it = arrivals.waiting.find(id);
  // A place already left runs its handler at once, with nothing to wait for.
  if (it == arrivals.waiting.end()) return handle();
  if (!it->second.session) it->second.session = std::move(session);
  it->second.handle = std::move(handle);
  run_arrivals(arrivals);
}

void leave(Arrivals& arrivals, std::uint64_t id) {
  if (arrivals.waiting.erase(id)) run_arrivals(arrivals);
}
