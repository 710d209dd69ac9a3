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
#include "bridge/session_ends.h"
#include "bridge/session_list.h"
#include "bridge/stats.h"
#include "state/records/ask.h"
#include "state/records/session.h"

struct SharedState;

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

// Pieces of the event handling, exposed for the tests.
void push_recent(std::deque<std::string>& history, std::string text);
void retain_listed_agents(std::vector<Agent>& agents, const std::vector<Task>& tasks);
std::vector<Task> keep_shell_tasks(const std::vector<Task>& tasks);
// An agent id that could leave the subagents folder ("/", "\\", "..", a NUL byte) is refused.
bool is_safe_agent_id(std::string_view id);
// First line (60 characters) of the description in
// <the event's transcript without .jsonl>/subagents/agent-<id>.meta.json; empty on any failure.
std::string read_agent_description(const HookEvent& event, const std::string& agent_id);
