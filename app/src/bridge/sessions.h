// The session model: one Session per Claude Code session, fed by hook events and transcripts;
// the day's statistics and stats.json.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/app.h"
#include "platform/processes.h"
#include "bridge/captions.h"
#include "bridge/hook_event.h"
#include "bridge/stats.h"
#include "state/records/ask.h"
#include "state/records/session.h"

struct SharedState;


// Sessions idle for longer than this (12 hours less one millisecond) are dropped.
inline constexpr std::uint64_t kSessionIdleLimitMs = 43'199'999;
// Finished tool ids and finished prompt ids each session remembers.
inline constexpr std::size_t kRecentLimit = 64;
// Live sessions at most; a new one beyond it replaces the one idle the longest.
inline constexpr std::size_t kMaxSessions = 1000;
// What one event may store besides its ids and paths (bounded where it is decoded,
// hook_event.h), counted in bytes of the text as the page's JSON spells it (written_size):
// agents and background tasks are kept up to kMaxListed each, a task's texts cut to
// kMaxTaskChars characters and kMaxTaskBytes bytes.
inline constexpr std::size_t kMaxListed = 64;
inline constexpr std::size_t kMaxTaskChars = 200;
inline constexpr std::size_t kMaxTaskBytes = 600;
// The page's list gives a session's agents and then its tasks at most kMaxListedBytes of JSON;
// those past it are left out of the list (the session keeps them). With the bounds above, one
// session's JSON stays under kMaxSessionJsonBytes.
inline constexpr std::size_t kMaxListedBytes = 16u << 10;
inline constexpr std::size_t kMaxSessionJsonBytes = 32u << 10;

// `text` cut to `max_chars` characters (truncate_chars) and, when its JSON would take more
// than `max_bytes` (at least 3), cut further to end in "…" within them.
std::string bound_text(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

// Applies one decoded hook event to the sessions: releases the asks it makes moot, updates
// the session, reads the transcript at the end of a turn (never while holding the sessions
// lock), records the turn, emits `sessions` and reports the sound. An event without a session
// id, or with an id that doesn't fit (HookEvent::ids_fit), only releases asks. Never fails.
// Returns the Sound it reported as a number (1 none, 2 done, 3 needs you), or 0 when the event
// changed nothing and nothing was emitted; callers may ignore it.
unsigned handle_hook_event(SharedState& shared, const HookEvent& event);

// Where a permission request (PermissionRequest, just applied) stands among its session's
// events: its prompt, the tool call whose PreToolUse it follows (same agent, prompt, tool and
// input, not finished), and the other prompts and tool calls the session has seen. Takes the
// sessions lock; empty for a session the model doesn't hold.
AskOrder ask_order(SharedState& shared, const HookEvent& event);

// Ends the working turns that the user interrupted (Ctrl+C or Escape, after which Claude Code
// sends no further hook event): reads what each working session's transcript gained since the
// last look, with the sessions lock released, and emits `sessions` when a turn ended.
void check_interrupts(SharedState& shared);
// The lock-free part of it, exposed for the tests: the session whose last transcript scan
// ended in an interruption stops working. True when the session changed.
bool end_interrupted_turn(Session& s, std::uint64_t now);

// After a decision was sent for an ask of these sessions, or an ask went because its wrapper
// left: each session that holds no other ask no longer needs the user. Takes the asks lock,
// then the sessions lock, one after the other; emits `sessions` when one changed.
void settle_needs_you(SharedState& shared, const std::vector<std::string>& session_ids);

// Claude Code no longer calls the hooks (the user disconnected it): every session stops
// claiming what can't be followed any more (working, its tool, compacting, its agents and
// background tasks, needing you unless an ask of it is still held); the rest stays. Emits
// `sessions` when one changed. end_live_state is that change on one session (true when it
// changed anything).
void end_live_states(SharedState& shared);
bool end_live_state(Session& s, bool asks_held);

// The Claude Code processes of these sessions have ended (killed, crashed) without a
// SessionEnd: each session that still names that process ends as at SessionEnd (it goes, and
// its held asks are released), and its window entry goes. Emits what changed.
void end_sessions_of_ended_processes(
    SharedState& shared, const std::vector<std::pair<std::string, platform::ProcessStat>>& ended);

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
// Sends `sessions` with the list of these pieces to the island. The join is posted to run
// where the application runs posted work (the shell's main thread; at once where nothing
// does); a list sent before an earlier one was joined replaces it, so one join serves a burst
// of changes and the newest list is the one sent.
void send_sessions(platform::App* app, std::vector<SessionJson> pieces);
// send_sessions of the sessions in the given order; each session's `written` text is used
// when it has one. Error when there is no application.
std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions);

// Pieces of the event handling, exposed for the tests.
void push_recent(std::deque<std::string>& history, std::string text);
void retain_listed_agents(std::vector<Agent>& agents, const std::vector<Task>& tasks);
std::vector<Task> keep_shell_tasks(const std::vector<Task>& tasks);
// An agent id that could leave the subagents folder ("/", "\\", "..", a NUL byte) is refused.
bool is_safe_agent_id(std::string_view id);
// First line (60 characters) of the description in
// <the event's transcript without .jsonl>/subagents/agent-<id>.meta.json; empty on any failure.
std::string read_agent_description(const HookEvent& event, const std::string& agent_id);
