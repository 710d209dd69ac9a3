// Pull-request watcher: the check status of each session's branch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "records/pr.h"

struct SharedState;


std::string write_prs_json(const PrMap& prs);
// Looks up the session's pull request in the background when show_prs is on.
void refresh_pr(SharedState& shared, const std::string& session_id, const std::string& folder);
