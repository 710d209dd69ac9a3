// Setting changes from the page, the tray and the ticker.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "common/json.h"

struct SharedState;

// The one way a setting changes while the program runs: checks the value, replaces the key in
// the settings record, saves config.json, broadcasts the state, then acts for the key.
// Any thread; takes one lock at a time. The error is the text the page shows.
std::expected<void, std::string> set_setting(const std::shared_ptr<SharedState>& shared,
                                             const std::string& key, const json::Value& value);

// Start at login: writes or removes the XDG autostart entry; failures are ignored.
void set_autostart(bool on);
