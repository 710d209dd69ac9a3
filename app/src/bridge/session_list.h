// The page's list of sessions: each session's JSON, kept until the session changes, the list
// joined from those pieces and sent as `sessions`; the purge of idle sessions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/app.h"
#include "state/records/session.h"

// Sessions idle for longer than this (12 hours less one millisecond) are dropped.
inline constexpr std::uint64_t kSessionIdleLimitMs = 43'199'999;
// The page's list gives a session's agents and then its tasks at most kMaxListedBytes of JSON;
// those past it are left out of the list (the session keeps them). With the bounds of sessions.h,
// one session's JSON stays under kMaxSessionJsonBytes.
inline constexpr std::size_t kMaxListedBytes = 16u << 10;
inline constexpr std::size_t kMaxSessionJsonBytes = 32u << 10;

// The caller holds the sessions lock. purge_sessions removes the sessions idle for more than
// kSessionIdleLimitMs and says whether it removed any.
bool purge_sessions(std::unordered_map<std::string, Session>& sessions, std::uint64_t now);
// Purges, then copies every session, newest lastEventMs first.
std::vector<Session> snapshot_sessions(std::unordered_map<std::string, Session>& sessions,
                                       std::uint64_t now);

// Compact JSON array of the sessions in the given order.
std::string write_sessions_json(const std::vector<Session>& sessions);
// The live sessions' JSON, one piece a session: collect_sessions_json purges, then takes each
// session's `written` text (writing it first when a change reset it), under the sessions lock
// held by the caller; join_sessions_json orders the pieces newest lastEventMs first and joins
// them into the text write_sessions_json gives, with no lock held. So an event costs the
// writing of the sessions it changed, and the lock is held for no more than a pointer a session.
struct SessionJson {
  std::uint64_t lastEventMs = 0;
  std::shared_ptr<const std::string> text;
};
std::vector<SessionJson> collect_sessions_json(std::unordered_map<std::string, Session>& sessions,
                                               std::uint64_t now);
std::string join_sessions_json(std::vector<SessionJson> pieces);
// Both at once (the caller holds the sessions lock).
std::string write_live_sessions_json(std::unordered_map<std::string, Session>& sessions,
                                     std::uint64_t now);
// The pieces of collect_sessions_json without its purge, for a caller that has just purged.
std::vector<SessionJson> collect_pieces(std::unordered_map<std::string, Session>& sessions);
// Under the sessions lock (so that lists reach it in the order they were taken): stores the
// pieces as the newest list to send, the one they replace in `replaced` (to be freed after the
// lock); true when the caller must then call post_list, with the lock released.
bool store_list(platform::App* app, std::vector<SessionJson> pieces,
                std::optional<std::vector<SessionJson>>& replaced);
// Posts the join and send of the newest list, or runs it here when nothing runs posted work.
void post_list(platform::App* app);
// A change of the list made under the sessions lock: publish_list, under the lock, stores the
// live list (purged now) as the newest; send_published, with the lock released, posts its join
// when one is due. The list it replaced is freed with the ListChange, after the lock.
struct ListChange {
  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
};
void publish_list(platform::App* app, std::unordered_map<std::string, Session>& sessions, ListChange& change);
void send_published(platform::App* app, const ListChange& change);
// Sends `sessions` with the list of these pieces to the island. The join is posted to run
// where the application runs posted work (the shell's main thread; at once where nothing
// does); a list sent before an earlier one was joined replaces it, so one join serves a burst
// of changes and the newest list is the one sent.
void send_sessions(platform::App* app, std::vector<SessionJson> pieces);
// send_sessions of the sessions in the given order; each session's `written` text is used
// when it has one. Error when there is no application.
std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions);
