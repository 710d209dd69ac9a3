// The activities of wrapped commands (quellstow-run's /activity bodies) and their bounds. As for sessions: ids longer than kMaxIdBytes (as written in JSON) aren't
// quellstow-run's and the body is ignored; a cwd longer than kMaxPathBytes is taken as absent;
// the command is cut as a listed task's texts are (kMaxTaskChars characters, kMaxTaskBytes
// bytes). At most kMaxActivities are kept: a new one beyond it replaces the one whose last
// change (start or end) is the oldest. A run not finished kSessionIdleLimitMs after its start
// is taken as gone (its wrapper was killed) and purged like a finished one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "platform/app.h"

#include "bridge/sessions.h"
#include "state/records/activity.h"

inline constexpr std::size_t kMaxActivities = 1000;
// Finished runs are listed for this long after their end.
inline constexpr std::uint64_t kKeepFinishedMs = 600'000;

// The JSON of every activity left after the purge, newest start first (the text
// write_activities_json gives for snapshot_activities), written straight from the map. The
// caller holds the activities lock.
std::string write_live_activities_json(std::unordered_map<std::string, Activity>& activities,
                                       std::uint64_t now);

struct SharedState;

// Applies one /activity body; emits `activities` and asks for the done sound on a change.
void handle_activity(SharedState& shared, const json::Value& body);

// Activities. The map functions expect the caller to hold the activities lock.
bool purge_activities(std::unordered_map<std::string, Activity>& activities, std::uint64_t now);
std::vector<Activity> snapshot_activities(std::unordered_map<std::string, Activity>& activities,
                                          std::uint64_t now);
std::string write_activities_json(const std::vector<Activity>& activities);
std::expected<void, std::string> emit_activities(platform::App* app,
                                                 const std::vector<Activity>& activities);
