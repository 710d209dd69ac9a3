#include "bridge/session_status.h"

std::uint64_t elapsed(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

void clear_tool(Session& s) {
  s.tool.reset();
  s.toolUseId.reset();
  s.toolStartedMs.reset();
}
