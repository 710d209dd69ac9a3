// The small steps every part of the session model (events, ends of sessions, the list) shares.
#pragma once
#include <cstdint>

#include "state/records/session.h"

// Milliseconds from `since` to `now`; 0 when the clock went back.
std::uint64_t elapsed(std::uint64_t since, std::uint64_t now);
// The session shows no tool.
void clear_tool(Session& s);
