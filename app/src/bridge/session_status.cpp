/*
 * Carries out the status table's steps: raise_status sets a row's flag through its member pointer,
 * end_statuses walks every row, elapsed clamps clock regressions to zero, and clear_tool drops a
 * session's tool.
 */
#include "bridge/session_status.h"

void raise_status(Session& s, LiveStatus status) {
  auto index = static_cast<std::size_t>(status);
  if (index < kLiveStatusRows.size()) s.*kLiveStatusRows[index].flag = true;
}

bool end_statuses(Session& s, StatusEnd end, bool asks_held) {
  bool changed = false;
  for (const auto& row : kLiveStatusRows) {
    if (end == StatusEnd::WentOn && !row.waiting) continue;
    bool& flag = s.*row.flag;
    // With asks held, WentOn turns needsYou on even when it was off, while All leaves it as it
    // was.
    bool to = false;
    // A held ask (a background subagent's, say) keeps the session waiting for the user.
    if (row.kept_by_asks && asks_held) to = end == StatusEnd::WentOn ? true : flag;
    changed = changed || flag != to;
    flag = to;
  }
  return changed;
}

std::uint64_t elapsed(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

void clear_tool(Session& s) {
  s.tool.reset();
  s.toolUseId.reset();
  s.toolStartedMs.reset();
}
