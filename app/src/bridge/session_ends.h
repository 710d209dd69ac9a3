// The ends of sessions and of what they show: an interrupted turn, an answered ask, a
// disconnected Claude Code, a Claude Code process that ended without SessionEnd.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes.h"
#include "state/records/session.h"

struct SharedState;

// Ends the working turns that the user interrupted (Ctrl+C or Escape, after which Claude Code
// sends no further hook event): reads what each working session's transcript gained since the
// last look, with the sessions lock released, and emits `sessions` when a turn ended.
void check_interrupts(SharedState& shared);
// The lock-free part of it, exposed for the tests: the session whose last transcript scan
// ended in an interruption stops working. True when the session changed.
bool end_interrupted_turn(Session& s, std::uint64_t now);

// After a decision was sent for an ask of these sessions, or an ask went because its wrapper
// left: each session that holds no other ask no longer needs the user. Takes the asks lock,
// then the sessions lock, one after the other; emits `sessions` when one changed.
void settle_needs_you(SharedState& shared, const std::vector<std::string>& session_ids);

// Claude Code no longer calls the hooks (the user disconnected it): every session stops
// claiming what can't be followed any more (working, its tool, compacting, its agents and
// background tasks, needing you unless an ask of it is still held); the rest stays. Emits
// `sessions` when one changed. end_live_state is that change on one session (true when it
// changed anything).
void end_live_states(SharedState& shared);
// Exposed for the tests.
bool end_live_state(Session& s, bool asks_held);

// The Claude Code processes of these sessions have ended (killed, crashed) without a
// SessionEnd: each session that still names that process ends as at SessionEnd (it goes, and
// its held asks are released), and its window entry goes. Emits what changed.
void end_sessions_of_ended_processes(
    SharedState& shared, const std::vector<std::pair<std::string, platform::ProcessStat>>& ended);
