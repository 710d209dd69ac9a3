// The island and settings windows, and the keyboard loan of set_typing.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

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

// The island's left edge in physical pixels for a monitor at `left`, `width` physical
// pixels wide, at `scale`: centred, cut toward zero, kept within 32 bits.
std::int32_t island_x(std::int32_t left, std::int32_t width, double scale);

// The focus decision of set_typing. `active` is the window with the focus, `island` the
// island's own. Updates `remembered`; returns the window to give the focus back to.
std::optional<platform::WindowId> typing_handover(bool on, bool give_back,
                                                  std::optional<platform::WindowId> active,
                                                  platform::WindowId island,
                                                  std::optional<platform::WindowId>& remembered);

// The island's pointer basics until the full watchdog arrives: every 16 ms the pointer is
// tested against the page's hit box; entering makes the box take the pointer and emits
// `hover` true, leaving makes the island click-through again and emits `hover` false.
// Thread body; never returns.
[[noreturn]] void run_island_pointer_loop(std::shared_ptr<SharedState> shared);
// Is the point (physical pixels from the window's top-left corner) inside the box given in
// page pixels at `scale`? An empty box holds nothing.
bool inside_hit_box(platform::Point point, double x, double y, double w, double h, double scale);
