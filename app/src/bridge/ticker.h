// The session ticker: every 60 s drops sessions quiet for 12 hours and runs that ended more
// than ten minutes ago, tells the island, and ends do-not-disturb once its time has passed.
#pragma once
#include <cstdint>
#include <memory>

struct SharedState;

// Thread body, forever: each second the interrupted turns, every 60 s a pass; in between it
// watches the sessions' Claude Code processes and the held Bash asks' commands.
[[noreturn]] void run_ticker(std::shared_ptr<SharedState> shared);

// One pass at time `now`: purges sessions and activities (emitting `sessions` or
// `activities` only when something went), then sets quiet_until to 0, saves the settings
// and broadcasts the state when do-not-disturb has run out.
void ticker_pass(SharedState& shared, std::uint64_t now);
