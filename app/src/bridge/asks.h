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
#include "bridge/ask_list.h"
#include "bridge/hook_event.h"
#include "state/records/ask.h"

struct SharedState;


// Keeps a checked /decide request (its decoded payload) as a new ask and emits `asks`, or
// answers it with an empty 204 at once (privacy on, or a request the island can't answer).
// Runs on the server thread.
void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const HookEvent& event);
// Removes the asks whose client closed its connection while waiting. The caller holds the
// asks lock; the sessions of the asks that went, one entry per ask.
std::vector<std::string> drop_gone_asks(std::vector<Ask>& asks);
// Releases (an empty 204) the held Bash asks whose command Claude Code has started: the user
// allowed it in the terminal, which Claude Code tells the hook nothing of. Emits `asks` and
// settles the sessions when one went. Reads /proc with the asks lock released. True while any
// held ask is watched so.
bool release_started_asks(SharedState& shared);
// Answers the first ask with this nonce; gives the session of the ask answered. The caller
// holds the asks lock. A watched Bash ask whose command has started by now (it was allowed
// in the terminal) is released instead, with an error: a decision must not reach Claude Code
// after the command started. That look reads a few /proc files under the lock.
std::expected<std::string, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail);
