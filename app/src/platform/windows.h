// The program's own windows (by label) and the monitors they show on.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct App;

// A native top-level window (an X11 window id on Linux); 0 = none.
using WindowId = std::uint64_t;

// A part of the screen, physical pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Main thread only, from here to the end of the window functions.
struct WindowPlan {
  std::string label;
  std::string title;
  std::string page = "index.html";
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool decorated = true;
  bool transparent = false;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;  // shown on every workspace (sticky)
  bool visible = true;
  bool centered = false;
  // A part of the screen a framed window opens clear of (the island's strip): it is centred in
  // what the work area leaves below that.
  std::optional<Area> keep_clear;
};
std::expected<WindowId, std::string> create_window(App* app, const WindowPlan& want);
// Makes the view of a window that is created later and starts loading its page now, so that
// its web process starts while the program sets up; create_window with the same label takes
// that view. Nothing happens when such a view or window exists already.
void preload_window_page(App* app, const WindowPlan& want);
std::optional<WindowId> window_id(App* app, std::string_view label);
std::expected<void, std::string> show_window(App* app, std::string_view label);
std::expected<void, std::string> hide_window(App* app, std::string_view label);
// Unminimizes, shows and focuses; false when there is no such window.
bool present_window(App* app, std::string_view label);
void destroy_window(App* app, std::string_view label);
// Physical pixels.
std::expected<void, std::string> move_window(App* app, std::string_view label, int x, int y);
// A window of a fixed size (not resizable by the user) made another size, its top-left corner
// kept; logical pixels, as WindowPlan's.
std::expected<void, std::string> resize_window(App* app, std::string_view label, int width, int height);
// Pointer input: none (click-through), or only inside the box (logical pixels of the page).
struct InputBox {
  double x = 0, y = 0, w = 0, h = 0;
};
std::expected<void, std::string> set_input_region(App* app, std::string_view label,
                                                  std::optional<InputBox> box);
void set_focusable(App* app, std::string_view label, bool on);
void focus_window(App* app, std::string_view label);

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
  bool primary = false;
  // What the panels docked at its edges leave of it (their struts); none: all of it.
  std::optional<Area> work;
};
std::optional<Monitor> primary_monitor(App* app);

// The scale factor of the program's windows (1 until the shell knows better). Any thread.
double window_scale(App* app);
// The monitors as the display server lists them (RandR), physical pixels, in its order, each
// with its work area; at most one is marked primary. None when the query fails. Any thread.
std::optional<std::vector<Monitor>> list_monitors(App* app);

}  // namespace platform
