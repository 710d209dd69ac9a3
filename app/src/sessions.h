// The session model: one Session per Claude Code session, fed by hook events and transcripts;
// the day's statistics and stats.json.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "platform/platform.h"

struct SharedState;

struct Caption {
  std::string name;
  std::string detail;
};

struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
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
  std::optional<std::string> transcriptPath;
  std::uint64_t transcriptOffset = 0;
};

// Today's totals, kept in stats.json.
struct Stats {
  std::string date;
  std::uint64_t turns = 0;
  std::uint64_t ms = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Applies one hook payload (any JSON value) to the sessions; never fails.
void handle_hook_event(SharedState& shared, const json::Value& payload);

// The caller holds the sessions lock.
void purge_sessions(std::unordered_map<std::string, Session>& sessions, std::uint64_t now);
std::vector<Session> snapshot_sessions(std::unordered_map<std::string, Session>& sessions,
                                       std::uint64_t now);
std::string write_sessions_json(const std::vector<Session>& sessions);
std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions);

// stats.json beside config.json.
Stats load_stats(const std::filesystem::path& config_path);
std::string write_stats_json(const Stats& stats);
