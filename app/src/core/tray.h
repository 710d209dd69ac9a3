// The tray icon's menu and the connection toggle.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "platform/tray.h"

struct SharedState;

// Installs ("on") or removes the hook entries; updates `connected`/`problem`, broadcasts.
void set_connected(SharedState& shared, bool on);
// The tray menu for the current state, as plain data (ten entries).
std::vector<platform::MenuEntry> build_tray_menu(SharedState& shared);
// Rebuilds the tray menu from the current state; main thread only.
void refresh_tray_menu(SharedState& shared);
// A click on the tray menu item `id`; main thread.
void handle_tray_menu(const std::shared_ptr<SharedState>& shared, std::string_view id);
