// The island watchdog's view of the desktop: the pointer, the windows above the island and
// the monitors. Each thread that asks gets a display connection of its own (X on Linux): nothing
// here waits for the main thread, and a window that vanishes meanwhile only fails the query.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/wakeup.h"
#include "platform/windows.h"

namespace platform {

struct Point {
  int x = 0, y = 0;
};
// The pointer on the screen and the window's top-left corner, physical pixels, in one round
// trip; none when either can't be had (no such window, the pointer on another screen).
struct PointerOverWindow {
  Point pointer;
  Point window;
};
std::optional<PointerOverWindow> pointer_over_window(WindowId window);
// The pointer on the screen, physical pixels.
std::optional<Point> pointer_position();
// The window's width as it is now, physical pixels; none when it can't be had.
std::optional<int> window_width(WindowId window);
// A box on the screen, physical pixels, right and bottom edges excluded.
struct ScreenBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};
// Is some window stacked above `window` (the window manager's stacking order) mapped and
// viewable, neither kept above others nor hidden, neither full screen (its state, or a frame
// that covers a monitor) nor a dock or a notification (window managers stack those above
// everything by their own rules), with a frame that strictly overlaps `box`? False when the
// window isn't managed or a query fails.
bool window_covered(WindowId window, ScreenBox box);

// Is the desktop shown ("show desktop": the window manager hides every window but the
// desktop and the panels)? False when it can't be told.
bool desktop_shown();
// Keeps the island stacked over `window` (a full-screen window, which window managers put
// above "always on top" ones), or no longer (none); `with_desktop`: a panel, which window
// managers leave on the screen while the desktop is shown (no `window` then). A vanished
// window is ignored.
void keep_island_over(WindowId island, std::optional<WindowId> window, bool with_desktop);

// Keeps a shown island where the user sees it: on every workspace (a window manager may drop
// that when it maps the window again), and not minimized (a window manager minimizes a window
// with the one it is transient for: it is mapped again, which brings it back). True when the
// desktop is shown (`with_desktop`) and the window manager hid the island with the other
// windows all the same: a window manager may take a new type only with a new window, so it is
// to be withdrawn and mapped again. A vanished window, or one the window manager doesn't hold
// yet, is left alone.
bool keep_island_shown(WindowId island, bool with_desktop);

// What the watchdog waits for instead of looking on a clock: a display connection of its
// thread's own that reports the pointer and the island, the window manager's windows and the
// monitors.
struct DesktopWatch;
// Fails without a display or without a way to hear every input device (on Linux, XInput 2.1's
// raw events on the root window).
std::expected<DesktopWatch*, std::string> open_desktop_watch();
// Reports the pointer's crossings and moves over `window` (its input shape decides where that
// is) and the window's own moves; replaces the window watched before.
void watch_island(DesktopWatch* watch, WindowId window);
struct DesktopChanges {
  // A pointer device moved or a button was pressed, anywhere. A program that warps the pointer
  // moves no device: only the windows it crosses hear of it.
  bool input = false;
  // The pointer entered, left or moved over the watched window, or the window moved or changed.
  bool island = false;
  // The stacking order, the active window or its state, a top-level window's place, size or
  // mapping, or whether the desktop is shown changed.
  bool windows = false;
  // Screens, outputs or monitors changed (RandR on Linux), or the panels' room on them (struts).
  bool monitors = false;
  // The screen was blanked or locked (true: the X screen saver came on, the server's own or a
  // locker's) or shows the desktop again (false); none when that didn't change. A watch opened
  // while the screen is blanked says so at its first wait.
  std::optional<bool> blanked;
  bool woken = false;     // the wake-up given to wait_for_desktop was signalled (now cleared)
  bool closed = false;    // the connection broke: nothing more will come
};
// Waits up to `timeout_ms` (-1: as long as it takes, 0: only what has come already), or until
// `wakeup` (none: no wake-up) is signalled, and returns everything that came meanwhile.
DesktopChanges wait_for_desktop(DesktopWatch* watch, int timeout_ms, Wakeup* wakeup = nullptr);

}  // namespace platform
