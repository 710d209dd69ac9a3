/*
 * Activities are written as JSON and emitted to the island as "activities"; the server start,
 * purge and snapshot calls here do no work and give fixed results.
 */
#include "server.h"

#include "json.h"
#include "state.h"

void start_hook_server(std::shared_ptr<SharedState>) {}
bool purge_activities(std::unordered_map<std::string, Activity>&, std::uint64_t) { return false; }
std::vector<Activity> snapshot_activities(std::unordered_map<std::string, Activity>&,
                                          std::uint64_t) {
  return {};
}
std::string write_activities_json(const std::vector<Activity>&) { return "[]"; }
std::expected<void, std::string> emit_activities(platform::App* app,
                                                 const std::vector<Activity>& activities) {
  // Any error text from platform::emit goes straight back to the caller.
  return platform::emit(app, "island", "activities", write_activities_json(activities));
}
