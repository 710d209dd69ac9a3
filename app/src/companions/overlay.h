// The island watchdog: hover and click-through every 16 ms; about once a second it keeps the
// island on top (re-creating it), hides it in full screen and keeps it on its monitor.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/config.h"
#include "platform/platform.h"

struct SharedState;
struct Rect;

// The island window's size, logical pixels.
constexpr int kIslandWidth = 480;
constexpr int kIslandHeight = 400;

// A real number as a pixel coordinate: cut toward zero, kept within 32 bits, 0 for NaN.
std::int32_t saturate(double value);
// The island's left edge at the top centre of a monitor (physical pixels).
std::int32_t island_x(std::int32_t left, std::int32_t width, double scale);
// Is the pointer (page pixels) inside the box? Left and top edges are inside, right and
// bottom edges outside; anything with NaN is outside.
bool pointer_in_box(double px, double py, const Rect& box);
// The page's box on the screen, for a window at `outer` at `scale`.
platform::ScreenBox island_box(platform::Point outer, double scale, const Rect& box);
// The monitor that `choice` names: the primary one (the first when none is marked), or the
// one holding the pointer.
std::optional<platform::Monitor> choose_monitor(const std::vector<platform::Monitor>& monitors,
                                                MonitorChoice choice,
                                                std::optional<platform::Point> pointer);
// Same place, size and scale (the scales compared bit for bit).
bool same_monitor(const platform::Monitor& a, const platform::Monitor& b);

// Builds the island again on the main thread, excluded from screen capture when asked; its
// window, or why it failed. Set-up hands this over.
using IslandMaker = std::function<std::expected<platform::WindowId, std::string>(bool exclude)>;

// The watchdog's own state, touched by its thread alone.
struct Watchdog {
  platform::App* app = nullptr;
  platform::WindowId island = 0;
  IslandMaker make_island;
  std::uint64_t ticks = 0;
  bool hovered = false;
  bool pointer_near = true;  // over or near the island's window at the last look
  bool island_hidden = false;
  bool reopen_pending = false;
  std::optional<std::chrono::steady_clock::time_point> last_destroy;
  std::optional<platform::Monitor> last_monitor;
};

// Records a new hover value; on a change the island takes the pointer (true) or lets it
// through (false), and the page hears `hover`.
void set_hover(Watchdog& dog, bool value);
// Does a window stacked above the island cover its visible box?
bool check_island_on_top(platform::App* app, platform::WindowId island, const Rect& box);
// Keeps the island at the top centre of the chosen monitor.
void follow_cursor_monitor(Watchdog& dog, MonitorChoice choice);
// `ticks` 16 ms ticks in one step: the pass when one of them is a 60th, then the hover step.
void watchdog_tick(Watchdog& dog, SharedState& shared, std::uint64_t ticks);
// How many ticks to sleep before the next step: one while the pointer is over or near the
// island's window, six otherwise (and while the island is hidden or being rebuilt).
std::uint64_t next_ticks(const Watchdog& dog);

// The thread body; never returns.
[[noreturn]] void run_overlay_watchdog(platform::App* app, platform::WindowId island,
                                       std::shared_ptr<SharedState> shared, IslandMaker make_island);
