// Pull-request watcher: the check status of each session's branch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

struct SharedState;

struct PrStatus {
  std::string branch;
  std::uint64_t number = 0;
  std::string url;
  std::string state;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::optional<std::uint64_t> finishedAtMs;
};

using PrMap = std::unordered_map<std::string, PrStatus>;

std::string write_prs_json(const PrMap& prs);
// Looks up the session's pull request in the background when show_prs is on.
void refresh_pr(SharedState& shared, const std::string& session_id, const std::string& folder);
