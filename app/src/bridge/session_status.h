// What a session shows while Claude Code works in it (its live statuses, one table), and the
// small steps every part of the session model (events, ends of sessions, the list) shares.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "state/records/session.h"

// The statuses a session shows while Claude Code works in it, each a flag of Session. A hook
// event raises one through its row (hook_event.h: HookEventRow::status); every path that ends
// them goes through end_statuses, which ends each status of the table.
enum class LiveStatus : std::uint8_t {
  Working,
  NeedsYou,
  Compacting,
  // Not a status: the number of them, and "no status" in a hook event's row. New ones go above.
  None,
};

struct LiveStatusRow {
  LiveStatus status;
  bool Session::*flag;
  bool waiting;        // Claude Code waits on it: it ends when Claude Code goes on (any event
                       // that doesn't keep waiting)
  bool kept_by_asks;   // an ask of the session still held keeps it
};

// One row a status, in the enum's order (checked below: a missing row doesn't compile).
inline constexpr std::array kLiveStatusRows{
    LiveStatusRow{LiveStatus::Working, &Session::working, false, false},
    LiveStatusRow{LiveStatus::NeedsYou, &Session::needsYou, true, true},
    LiveStatusRow{LiveStatus::Compacting, &Session::compacting, true, false},
};
static_assert(
    [] {
      if (kLiveStatusRows.size() != static_cast<std::size_t>(LiveStatus::None)) return false;
      for (std::size_t i = 0; i < kLiveStatusRows.size(); ++i)
        if (static_cast<std::size_t>(kLiveStatusRows[i].status) != i) return false;
      return true;
    }(),
    "kLiveStatusRows needs one row for each LiveStatus, in the enum's order");

// Sets the status on the session (nothing for LiveStatus::None).
void raise_status(Session& s, LiveStatus status);

// How statuses end: Claude Code went on (the waiting ones end; one kept by asks is then as
// `asks_held` says), or what it was doing can't be followed any more (all end; one kept by
// asks stays as it was while `asks_held`).
enum class StatusEnd : std::uint8_t { WentOn, All };
// The one way a session's statuses end. True when one changed.
bool end_statuses(Session& s, StatusEnd end, bool asks_held);

// Milliseconds from `since` to `now`; 0 when the clock went back.
std::uint64_t elapsed(std::uint64_t since, std::uint64_t now);
// The session shows no tool.
void clear_tool(Session& s);
