/*
 * Gives the session functions bodies that keep no sessions: events and purges change nothing,
 * snapshots are empty, the texts are "[]" and "{}", and load_stats returns a default Stats.
 */
#include "sessions.h"

#include "state.h"

void handle_hook_event(SharedState&, const json::Value&) {}
void purge_sessions(std::unordered_map<std::string, Session>&, std::uint64_t) {}
std::vector<Session> snapshot_sessions(std::unordered_map<std::string, Session>&, std::uint64_t) {
  return {};
}
std::string write_sessions_json(const std::vector<Session>&) { return "[]"; }
std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions) {
  // The list is still sent through platform::emit with the arguments "island" and "sessions", and
  // its error is passed back unchanged.
  return platform::emit(app, "island", "sessions", write_sessions_json(sessions));
}
Stats load_stats(const std::filesystem::path&) { return {}; }
std::string write_stats_json(const Stats&) { return "{}"; }
