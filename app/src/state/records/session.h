// A Claude Code session as the island shows it, and the day's statistics.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A tool call's name and detail line.
struct Caption {
  std::string name;
  std::string detail;
};

// Token use of a session's last finished turn.
struct Tokens {
  std::uint64_t input = 0;   // input tokens, cache creation and cache reads included
  std::uint64_t output = 0;

  bool operator==(const Tokens&) const = default;
};

// Today's totals, kept in stats.json.
struct Stats {
  std::string date;  // local day "YYYY-MM-DD"; empty before the first recorded turn
  std::uint64_t turns = 0;
  std::uint64_t ms = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;

  bool operator==(const Stats&) const = default;
};

struct Agent {
  std::string id;
  std::string kind;
  std::string description;
  std::uint64_t startedMs = 0;
  std::optional<Caption> tool;
  std::optional<std::string> toolUseId;
};

struct Task {
  std::string id;
  std::string type;
  std::string status;
  std::string description;
  std::string command;
};

// A tool call as its PreToolUse named it, for placing a permission ask that follows it.
struct StartedTool {
  std::string id;                        // "tool_use_id"
  std::optional<std::string> promptId;
  std::optional<std::string> agentId;
  std::string tool;
  std::uint64_t inputHash = 0;           // json_hash of "tool_input"
};

struct Session {
  std::string id;
  std::string name;
  std::string cwd;
  bool working = false;
  bool needsYou = false;
  bool compacting = false;
  std::optional<Caption> tool;
  std::string snippet;
  std::string lastMessage;
  std::vector<Agent> agents;
  std::optional<std::uint64_t> toolStartedMs;
  std::optional<std::uint64_t> turnStartedMs;
  std::optional<std::uint64_t> lastTurnMs;
  std::optional<std::uint64_t> doneAtMs;
  std::optional<Caption> error;
  std::optional<std::uint64_t> errorAtMs;
  std::uint64_t lastEventMs = 0;
  std::vector<Task> tasks;
  std::optional<Tokens> tokens;
  // not sent to the page
  std::optional<std::string> toolUseId;
  std::deque<std::string> doneToolIds;
  std::deque<std::string> donePromptIds;
  // The prompt ids its events carried, in the order first seen, and its tool calls started:
  // what tells an event that comes late from one that comes after an ask (the latest kept).
  std::deque<std::string> seenPromptIds;
  std::deque<StartedTool> startedTools;
  std::optional<std::string> transcriptPath;
  std::uint64_t transcriptOffset = 0;
  // How far the transcript has been looked through for an interruption of the turn.
  std::uint64_t interruptScanOffset = 0;
  // The session's JSON for the page as last written, shared with the lists that hold it; the
  // code that changes a field sent to the page resets it, so that it is written again.
  std::shared_ptr<const std::string> written;
  // The Claude Code process, as traced from a hook's client: its id and its start stamp
  // (ProcessStat::started), so that a reused id is not taken for it. 0 while unknown.
  int cliPid = 0;
  std::uint64_t cliStarted = 0;
};

// The sounds the program plays: none, a turn is done, a session needs you.
enum class Sound : unsigned { None = 1, Done = 2, NeedsYou = 3 };
