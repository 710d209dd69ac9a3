// Held permission requests (asks) and the user's decisions.
#pragma once
#include <memory>
#include <expected>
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
bool release_asks(std::vector<Ask>& asks, const json::Value& payload);
// Removes the asks whose client closed its connection while waiting. The caller holds the
// asks lock; true when any went.
bool drop_gone_asks(std::vector<Ask>& asks);
// Sends `asks` to the island and wakes the answer keys; call with no lock held.
void emit_asks(SharedState& shared);
std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks);
std::string write_asks_json(const std::vector<AskView>& views);
// Answers the first ask with this nonce. The caller holds the asks lock.
std::expected<void, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail);

// JSON equality with object members in any order and numbers equal only within one kind
// (non-negative integers, negative integers, floating point): 1 and 1.0 differ.
bool json_same(const json::Value& a, const json::Value& b);
