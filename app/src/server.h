// The local hook server on 127.0.0.1 and the activities of wrapped commands.
#pragma once
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

struct SharedState;

// A /decide request kept open until it is answered.
struct HeldRequest;

struct Activity {
  std::string id;
  std::string command;
  std::string name;
  std::string cwd;
  std::uint64_t startedMs = 0;
  std::optional<std::uint64_t> endedMs;
  std::optional<std::int64_t> exitCode;
};

// Binds 127.0.0.1:<port> and starts the server thread; a failed bind sets `problem`.
void start_hook_server(std::shared_ptr<SharedState> shared);

// Activities. The map functions expect the caller to hold the activities lock.
bool purge_activities(std::unordered_map<std::string, Activity>& activities, std::uint64_t now);
std::vector<Activity> snapshot_activities(std::unordered_map<std::string, Activity>& activities,
                                          std::uint64_t now);
std::string write_activities_json(const std::vector<Activity>& activities);
std::expected<void, std::string> emit_activities(platform::App* app,
                                                 const std::vector<Activity>& activities);
