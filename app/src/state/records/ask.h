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

// Where an ask stands among its session's events, so that an event that happened before the
// ask but arrives after it (event hooks run in the background) never releases it.
struct AskOrder {
  std::optional<std::string> promptId;      // the prompt it was asked in
  std::optional<std::string> toolUseId;     // its tool call, when that call's PreToolUse came first
  std::vector<std::string> earlierPrompts;  // the other prompts its session had seen by then
  std::vector<std::string> earlierTools;    // the other tool calls its session had seen by then
};

struct Ask {
  std::shared_ptr<HeldRequest> request;
  AskView view;
  // The subagent that asked (the payload's "agent_id"); none for the main agent.
  std::optional<std::string> agentId;
  // Set for a Bash ask once its hook has been traced to Claude Code's process.
  std::optional<ToolWatch> watch;
  AskOrder order;
};

// A watched ask allowed from the island (a click or an answer key): answered already (no
// request), its command not seen running yet.
struct AllowedAsk {
  Ask ask;
  std::vector<platform::ProcessStat> seen_before;  // runs its decision's look saw: not its own
};

// Under the asks lock: whose the running commands of watched Bash asks are.
struct CommandClaims {
  // The running commands that released an ask (allowed in the terminal, or on the island and
  // seen running), each one ask's only; kept while the process runs.
  std::vector<platform::ProcessStat> claimed;
  // Asks allowed from the island whose command has not been seen running: its next run is
  // theirs, never another held ask's. One goes once its run is seen (then claimed), once an
  // event ends it as it would end the held ask, or with its Claude Code process; the oldest
  // go past 256.
  std::vector<AllowedAsk> allowed;
};
