// Other programs' windows, as the window manager lists them (any thread).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace platform {

// The window manager's active window (any thread), and handing it the focus back.
std::optional<WindowId> active_window();
void activate_window(WindowId window);
// The active window is full screen: _NET_WM_STATE_FULLSCREEN, or its frame covers its monitor
// without being maximized; a minimized one never is. False whenever a query fails (any thread).
bool active_window_fullscreen();
// That window when it is full screen, with its place and size on the screen as the user sees
// it, its frame included (physical pixels).
struct FullScreenWindow {
  WindowId window = 0;
  Area frame;
};
std::optional<FullScreenWindow> active_fullscreen_window();

// A managed top-level window that could be a terminal: not withdrawn (a minimised one
// counts), not transient for another, not a desktop or dock, owned by a process of this
// machine. `title` is _NET_WM_NAME, else WM_NAME, in UTF-8.
struct ClientWindow {
  WindowId id = 0;
  int pid = 0;
  std::string title;
};
// The window manager's clients, topmost first; empty without a display.
std::vector<ClientWindow> list_client_windows();
// The window is still one of the window manager's clients.
bool is_window(WindowId window);
// Asks the window manager to activate the window (restoring it when minimised) and reports
// whether it became the active window within a short wait (any thread).
bool bring_window_forward(WindowId window);
// Marks the window as demanding attention; the window manager clears it on activation.
void flash_window(WindowId window);

}  // namespace platform
