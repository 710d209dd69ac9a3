// The tray icon's menu and the connection toggle.
#pragma once

struct SharedState;

// Installs ("on") or removes the hook entries; updates `connected`/`problem`, broadcasts.
void set_connected(SharedState& shared, bool on);
// Rebuilds the tray menu from the current state; main thread only.
void refresh_tray_menu(SharedState& shared);
