// Setting changes from the page and the tray.
#pragma once
#include <expected>
#include <string>

#include "json.h"

struct SharedState;

std::expected<void, std::string> set_setting(SharedState& shared, const std::string& key,
                                             const json::Value& value);
// Start at login: writes or removes the autostart entry; failures are ignored.
void set_autostart(bool on);
