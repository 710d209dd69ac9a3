// A held permission request (an ask) and what the island shows of it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/processes.h"
#include "state/records/request.h"

struct AskView {
  std::string nonce;
  std::string sessionId;
  std::string tool;
  json::Value input;
  json::Value suggestions = json::Value::array();
};

// What tells that a held Bash ask was answered in the terminal: Claude Code starts the command
// as a new child of its own process, after it started the permission hook.
struct ToolWatch {
  platform::ProcessStat cli;        // the session's Claude Code process
  std::uint64_t since = 0;          // the start stamp of the hook's command (ProcessStat::started)
  std::string command;              // the asked command
};

struct Ask {
  std::shared_ptr<HeldRequest> request;
  AskView view;
  // The subagent that asked (the payload's "agent_id"); none for the main agent.
  std::optional<std::string> agentId;
  // Set for a Bash ask once its hook has been traced to Claude Code's process.
  std::optional<ToolWatch> watch;
};
