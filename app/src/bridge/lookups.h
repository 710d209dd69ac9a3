// The lookup thread: jobs that scan /proc (window lookups, traces of hook clients) run there,
// never on the hook server's thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

struct SharedState;

// How many processes the lookup walks up from the hook's client, that one included.
inline constexpr std::size_t kMaxAncestors = 24;

// Lookups that scan /proc run on one lookup thread, never on the hook server thread. A window
// lookup keeps its hook request unanswered until it has traced the client, so a client that
// waits for its reply waits for the lookups before it too: window lookups are taken only while
// at most kMaxWaitingWindowLookups wait (else the session's next event tries again), the
// traces of held asks, whose requests wait anyway, up to kMaxWaitingLookups.
inline constexpr std::size_t kMaxWaitingWindowLookups = 1;
inline constexpr std::size_t kMaxWaitingLookups = 64;
// Runs `job` on the lookup thread (started at the first call). At most one job per key waits
// or runs at a time: false when the job was not taken (one with its key is under way,
// `max_waiting` jobs wait already, or `shared` isn't owned by a shared_ptr).
bool post_lookup(SharedState& shared, std::string key, std::move_only_function<void()> job,
                 std::size_t max_waiting = kMaxWaitingLookups);
