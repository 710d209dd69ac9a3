// The wiring of set-up: the calls the lower layers get (SetUpCalls), and the state broadcast
// (shared state -> every page, shared state -> tray menu).
#pragma once
#include <expected>
#include <string>

#include "common/json.h"
#include "state/state.h"

// Installs every call of SetUpCalls. Call once, before any thread starts.
void install_set_up_calls(SharedState& shared);

// The page's state snapshot: the settings the page sees (config_to_page_json), then "connected",
// "problem", "claude_settings", "version", "update_ready", "update_note",
// "answer_keys_problem", "ping_problem". Takes one lock at a time.
json::Value build_ui_state(SharedState& shared);
// Sends "state" to every window's page; never blocks.
std::expected<void, std::string> emit_state(platform::App* app, json::Value ui_state);
