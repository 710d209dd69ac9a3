// The island watchdog: hover and click-through, and a pass that keeps the island on top
// (re-creating it), hides it in full screen and keeps it on its monitor. It sleeps until the
// desktop reports a change (X events): the pointer at once, the pass at most about once a
// second; without such events it looks every 16 ms on its own clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/state.h"
#include "state/records/config.h"
#include "platform/app.h"
#include "platform/desktop_watch.h"
#include "platform/windows.h"

// The island window's size, logical pixels: the whole height while the panel may show, a strip
// at the top while the island is collapsed (every frame draws the whole window: the less of it,
// the less the island costs while a session works).
constexpr int kIslandWidth = 480;
constexpr int kIslandHeight = 400;
// Below the page's box, the reach of its shadow (6 px down, 24 px blur).
constexpr int kIslandShadowReach = 42;
// The strip holds the tallest collapsed box (56 px, 58 in its motion's overshoot) under its
// 10 px gap, with the reach of its shadow.
constexpr int kIslandCollapsedHeight = 112;
// The collapsed island's tallest box with its gap from the window's top, logical pixels: the
// strip at the top of the island's window that the program's other windows keep clear of.
constexpr int kIslandStripHeight = 72;

// A real number as a pixel coordinate: cut toward zero, kept within 32 bits, 0 for NaN.
std::int32_t saturate(double value);
// The island's top-left corner at the top centre of the monitor's work area, below the panels
// docked at its top (physical pixels), for an island `width` wide (physical pixels; none: the
// island window's own size at the monitor's scale).
platform::Point island_place(const platform::Monitor& monitor, std::optional<int> width);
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
// The monitor nearest the pointer (the first of those as near); none when there is none.
std::optional<platform::Monitor> nearest_monitor(const std::vector<platform::Monitor>& monitors,
                                                platform::Point pointer);
// The page's box as the island's input shape: whole pixels around it, within the window; none
// when nothing of it is left.
std::optional<platform::InputBox> input_box(const Rect& box);
// Same place, size, work area and scale (the scales compared bit for bit).
bool same_monitor(const platform::Monitor& a, const platform::Monitor& b);
// Does the page's box, with its shadow, fit in the collapsed island's strip?
bool fits_strip(const Rect& box);

// Builds the island again on the main thread, excluded from screen capture when asked; its
// window, or why it failed. Set-up hands this over.
using IslandMaker = std::function<std::expected<platform::WindowId, std::string>(bool exclude)>;

// The watchdog's own state, touched by its thread alone.
struct Watchdog {
  using Clock = std::chrono::steady_clock;
  platform::App* app = nullptr;
  platform::WindowId island = 0;
  IslandMaker make_island;
  std::uint64_t ticks = 0;
  bool hovered = false;
  bool island_hidden = false;
  bool reopen_pending = false;
  std::optional<Clock::time_point> last_destroy;
  std::optional<platform::Monitor> last_monitor;
  // "Follow the cursor" over several monitors: the pointer is looked at on a clock too (a
  // program's warp of the pointer moves no device, so no input wakes the watchdog for it).
  bool watch_pointer = false;
  Clock::time_point pointer_look_at{};
  // The full-screen window the island is kept over while it doesn't hide in full screen, and
  // whether it is a panel for the window manager, which leaves those on a shown desktop.
  std::optional<platform::WindowId> kept_over;
  bool with_desktop = false;
  bool mapped_with_desktop = false;  // withdrawn to be taken on as a panel since then
  // The page's box at the last look, and the box the input shape follows while the pointer is
  // away (none: the shape isn't set from a box yet, as after a re-creation).
  Rect box;
  std::optional<Rect> shaped_box;
  // Woken by events: when the next pass is due, when the last one ran, and until when the
  // box is looked at every tick (the page resizes it for a while after the pointer came by).
  std::optional<Clock::time_point> pass_at;
  std::optional<Clock::time_point> last_pass;
  std::optional<Clock::time_point> look_again_at;  // the end of the rest after a destroy
  Clock::time_point watch_box_until{};
  bool awaiting_page = false;  // a new page hasn't reported its box yet
  // The window is its whole height (else the collapsed strip), and stays so until then after
  // the pointer left: the page closes its panel a moment later, and its box shrinks after that.
  bool tall = false;
  Clock::time_point tall_until{};
  bool screen_blanked = false;  // the screen is blanked or locked: nobody sees the island
};

// Records a new hover value; on a change the island takes the pointer over its whole window
// (true) or only under its box (false), and the page hears `hover`.
void set_hover(Watchdog& dog, bool value);
// The island's window tall while the pointer is over the island or the page's box needs it,
// else the collapsed strip. A panel opens after the pointer came, so the window is tall before
// the page draws it, and the strip comes back once the box is collapsed again.
void fit_window(Watchdog& dog, Watchdog::Clock::time_point now);
// Records whether the screen is blanked or locked; on a change the page hears `seen` (false
// while blanked), which stops its pulses and clock meanwhile.
void set_screen_blanked(Watchdog& dog, bool blanked);
// Away from the island the input shape is the page's box: a click there reaches the island
// even before the watchdog has seen the pointer come. Follows `box` when it changed.
void shape_to_box(Watchdog& dog, const Rect& box);
// Does a window stacked above the island cover its visible box?
bool check_island_on_top(platform::App* app, platform::WindowId island, const Rect& box);
// Keeps the island at the top centre of the chosen monitor; with the pointer on no monitor, of
// its own while that is there, else of the one nearest the pointer.
void follow_cursor_monitor(Watchdog& dog, MonitorChoice choice);
// `ticks` 16 ms ticks in one step: the pass when one of them is a 60th, then the hover step.
// The watchdog's own clock, when the desktop can't tell it what changed.
void watchdog_tick(Watchdog& dog, SharedState& shared, std::uint64_t ticks);

// What woke the watchdog; `now` is when it woke.
void watchdog_wake(Watchdog& dog, SharedState& shared, const platform::DesktopChanges& changes,
                   Watchdog::Clock::time_point now);
// When it has something to do without being woken: none when only an event can give it work.
std::optional<Watchdog::Clock::time_point> next_wake(const Watchdog& dog,
                                                      Watchdog::Clock::time_point now);

// The thread body; never returns.
[[noreturn]] void run_overlay_watchdog(platform::App* app, platform::WindowId island,
                                       std::shared_ptr<SharedState> shared, IslandMaker make_island);
