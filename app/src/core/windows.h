// The island and settings windows, and the keyboard loan of set_typing.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/windows.h"

struct SharedState;
struct PreviousForeground;

void set_typing(platform::App* app, PreviousForeground& before, bool on, bool give_back);
void open_settings_window(platform::App* app);

// Screen-capture exclusion of the island window, when it exists. X11 has no such facility:
// the setting is kept, and turning it on says so on stderr.
void set_capture_excluded(platform::App* app, bool on);

// Builds the island (hidden), places it at the top centre of the primary monitor, makes it
// click-through and shows it. Main thread.
std::expected<platform::WindowId, std::string> create_island_window(platform::App* app);
// Starts loading the island's page before set-up, so that its web process starts while set-up
// runs; create_island_window takes that page's view. Main thread.
void preload_island_page(platform::App* app);

// The focus decision of set_typing. `active` is the window with the focus, `island` the
// island's own. Updates `remembered`; returns the window to give the focus back to.
// Exposed for the tests.
std::optional<platform::WindowId> typing_handover(bool on, bool give_back,
                                                  std::optional<platform::WindowId> active,
                                                  platform::WindowId island,
                                                  std::optional<platform::WindowId>& remembered);
