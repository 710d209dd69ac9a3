// The list of held asks as the session model sees it: which asks an event ends, whether a
// session has one, and sending the list to the island.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "bridge/hook_event.h"
#include "state/records/ask.h"

struct SharedState;

// Answers with an empty 204 and removes the asks that the event makes moot: only an event that
// provably comes after the ask (Ask::order). The ask's own prompt's UserPromptSubmit, an earlier
// prompt's events and another tool call's end never release it; its prompt's Stop, a prompt the
// session had not seen when it asked, and its own tool call's end do. An event or an ask
// without the ids to tell keeps it. The caller holds the asks lock.
// A subagent's ask outlives the main agent's turn: Stop lets it go only when its background
// task list no longer names that agent, and UserPromptSubmit and StopFailure keep it; its
// own SubagentStop, SessionEnd, the end of its tool call or its wrapper going away release it.
bool release_asks(std::vector<Ask>& asks, const HookEvent& event);
// Whether the event makes the ask moot, by the rules above.
bool event_ends_ask(const Ask& ask, const HookEvent& event);
// Drops the allowed asks whose run the event tells can't come any more: those it would
// release were they still held (their tool call ended, their turn, subagent or session).
// The caller holds the asks lock.
void forget_allowed_asks(std::vector<AllowedAsk>& allowed, const HookEvent& event);
// Whether any ask of this session is held. The caller holds the asks lock.
bool session_has_asks(const std::vector<Ask>& asks, std::string_view session_id);
// Sends `asks` to the island and wakes the answer keys; call with no lock held.
void emit_asks(SharedState& shared);
std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks);
std::string write_asks_json(const std::vector<AskView>& views);
// JSON equality with object members in any order and numbers equal only within one kind
// (non-negative integers, negative integers, floating point): 1 and 1.0 differ.
bool json_same(const json::Value& a, const json::Value& b);
// A hash that agrees with json_same: values json_same holds equal hash equal.
std::uint64_t json_hash(const json::Value& value);
