// Held permission requests (asks) and the user's decisions.
#pragma once
#include <memory>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "server.h"

struct SharedState;

struct AskView {
  std::string nonce;
  std::string sessionId;
  std::string tool;
  json::Value input;
  json::Value suggestions = json::Value::array();
};

struct Ask {
  std::shared_ptr<HeldRequest> request;
  AskView view;
};

// Answers with an empty 204 and removes the asks that the payload's event makes moot.
// The caller holds the asks lock.
bool release_asks(std::vector<Ask>& asks, const json::Value& payload);
// Sends `asks` to the island and wakes the answer keys; call with no lock held.
void emit_asks(SharedState& shared);
std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks);
std::string write_asks_json(const std::vector<AskView>& views);
// Answers the first ask with this nonce. The caller holds the asks lock.
std::expected<void, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail);
