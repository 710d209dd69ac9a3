// Pull-request watcher: the check status of each session's branch.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/app.h"
#include "state/records/pr.h"

struct SharedState;

// What looking up a folder gave: its pull request, none (the entry goes), or no answer this
// time (the entry stays).
struct PrLookup {
  enum class Kind { Found, NoPullRequest, LookupFailed };
  Kind kind = Kind::LookupFailed;
  PrStatus status;  // Found only
};

// How long a git or gh run may take before it is killed with everything it started.
inline constexpr std::chrono::milliseconds kToolLimit{20'000};

std::string write_prs_json(const PrMap& prs);
// Sends "prs" with the map to the island.
void emit_prs(platform::App* app, const PrMap& prs);

// Runs git or gh in `folder` (GH_PROMPT_DISABLED=1, stdin from /dev/null, 1 MiB an output):
// exit 0 gives its standard output (UTF-8 repaired, trimmed); anything else fails with its
// standard error (repaired, untrimmed), or the empty text when it couldn't start, failed to
// be read or ran past `limit`.
// Exposed for the tests.
std::expected<std::string, std::string> run_with_timeout(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& folder,
                                                         std::chrono::milliseconds limit = kToolLimit);

// Passed, failed and pending checks of gh's statusCheckRollup (anything but an array: none).
struct CheckCounts {
  std::uint64_t passed = 0, failed = 0, pending = 0;
};
// Exposed for the tests.
CheckCounts count_checks(const json::Value* rollup);

// The branch of `folder` (git) and its pull request (gh); holds no lock.
// Exposed for the tests.
PrLookup look_up_pr(const std::string& folder, std::chrono::milliseconds limit = kToolLimit);
// Applies one outcome to the session's entry; sends "prs" when the map changed.
// Exposed for the tests.
void store_pr(SharedState& shared, const std::string& session_id, const PrLookup& lookup);

// Looks up the session's pull request in the background when show_prs is on: now, and again
// a minute later. One thread runs every such look-up in turn (only while any waits), and a
// session has at most these two waiting: a new refresh replaces its older ones.
void refresh_pr(SharedState& shared, const std::string& session_id, const std::string& folder,
                std::chrono::milliseconds limit = kToolLimit);
// One pass of the watcher: entries of ended sessions go; entries with pending checks are
// looked up again, once a folder.
// Exposed for the tests.
void watch_prs_once(SharedState& shared, std::chrono::milliseconds limit = kToolLimit);
// The watcher thread: a pass every 120 s while pull requests are known (`prs` isn't empty);
// else it waits for one to be stored (store_pr tells it), for ever.
void run_pr_loop(std::shared_ptr<SharedState> shared);
