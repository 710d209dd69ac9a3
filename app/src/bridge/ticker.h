// The session ticker: every 60 s drops sessions quiet for 12 hours and runs that ended more
// than ten minutes ago, tells the island, and ends do-not-disturb once its time has passed.
#pragma once
#include <cstdint>
#include <memory>

struct SharedState;

// Thread body, forever: every 60 s a pass, each second while a session works its interrupted
// turn; in between it watches the sessions' Claude Code processes and the held Bash asks'
// commands, and with none of those to look at it waits for the next pass or an event.
[[noreturn]] void run_ticker(std::shared_ptr<SharedState> shared);

// One pass at time `now`: purges sessions and activities (emitting `sessions` or
// `activities` only when something went), then sets quiet_until to 0, saves the settings
// and broadcasts the state when do-not-disturb has run out.
// Exposed for the tests.
void ticker_pass(SharedState& shared, std::uint64_t now);

// How long the ticker's wait lasts from `now` (ms on a steady clock): until the next pass; until
// the next look at the turns while one is watched; a quarter second at most while a Bash ask's
// command is watched.
// Exposed for the tests.
std::int64_t ticker_wait_ms(std::int64_t now, std::int64_t next_look, std::int64_t next_pass,
                            bool turns_watched, bool asks_watched);
