// Held permission requests (asks) and the user's decisions.
#pragma once
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "records/ask.h"

struct SharedState;


// Keeps a checked /decide request as a new ask and emits `asks`, or answers it with an empty
// 204 at once (privacy on, or a request the island can't answer). Runs on the server thread.
void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const json::Value& payload);
// Answers with an empty 204 and removes the asks that the payload's event makes moot.
// The caller holds the asks lock.
// A subagent's ask outlives the main agent's turn: Stop lets it go only when its background
// task list no longer names that agent, and UserPromptSubmit and StopFailure keep it; its
// own SubagentStop, SessionEnd, the end of its tool call or its wrapper going away release it.
bool release_asks(std::vector<Ask>& asks, const json::Value& payload);
// Removes the asks whose client closed its connection while waiting. The caller holds the
// asks lock; the sessions of the asks that went, one entry per ask.
std::vector<std::string> drop_gone_asks(std::vector<Ask>& asks);
// Releases (an empty 204) the held Bash asks whose command Claude Code has started: the user
// allowed it in the terminal, which Claude Code tells the hook nothing of. Emits `asks` and
// settles the sessions when one went. Reads /proc with the asks lock released. True while any
// held ask is watched so.
bool release_started_asks(SharedState& shared);
// Whether any ask of this session is held. The caller holds the asks lock.
bool session_has_asks(const std::vector<Ask>& asks, std::string_view session_id);
// Sends `asks` to the island and wakes the answer keys; call with no lock held.
void emit_asks(SharedState& shared);
std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks);
std::string write_asks_json(const std::vector<AskView>& views);
// Answers the first ask with this nonce; gives the session of the ask answered. The caller
// holds the asks lock. A watched Bash ask whose command has started by now (it was allowed
// in the terminal) is released instead, with an error: a decision must not reach Claude Code
// after the command started. That look reads a few /proc files under the lock.
std::expected<std::string, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail);

// JSON equality with object members in any order and numbers equal only within one kind
// (non-negative integers, negative integers, floating point): 1 and 1.0 differ.
bool json_same(const json::Value& a, const json::Value& b);
