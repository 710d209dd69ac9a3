// X11 helpers that any thread may call: the active window, handing the focus back, full
// screen; and the sounds of the freedesktop theme.
#include <X11/Xatom.h>
#include <canberra.h>

#include <algorithm>
#include <mutex>

#include "platform/linux/shell.h"
#include "platform/linux/x11.h"

namespace platform {

namespace {

bool has_atom(const std::vector<unsigned long>& list, Atom a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

std::optional<WindowId> active_window() {
  Display* d = x11::thread_display();
  if (!d) return std::nullopt;
  auto w = x11::active_window(d);
  if (!w) return std::nullopt;
  return static_cast<WindowId>(*w);
}

void activate_window(WindowId window) {
  Display* d = x11::thread_display();
  if (!d || !window) return;
  // From a pager-like tool (source 2): honoured without a user time.
  x11::send_client_message(d, static_cast<Window>(window), "_NET_ACTIVE_WINDOW",
                           {2, CurrentTime});
}

std::optional<FullScreenWindow> active_fullscreen_window() {
  Display* d = x11::thread_display();
  if (!d) return std::nullopt;
  // A window that vanishes meanwhile only fails a query (the layer keeps its errors).
  auto w = x11::active_window(d);
  if (!w) return std::nullopt;
  auto state = x11::property_items(d, *w, "_NET_WM_STATE", XA_ATOM);
  // Minimized: nobody sees it, whatever it was.
  if (has_atom(state, x11::atom(d, "_NET_WM_STATE_HIDDEN"))) return std::nullopt;
  bool full = has_atom(state, x11::atom(d, "_NET_WM_STATE_FULLSCREEN"));
  if (!full) {
    if (has_atom(state, x11::atom(d, "_NET_WM_STATE_MAXIMIZED_VERT")) &&
        has_atom(state, x11::atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ")))
      return std::nullopt;
    // The desktop and panels are never full screen by their size.
    auto types = x11::property_items(d, *w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (has_atom(types, x11::atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) ||
        has_atom(types, x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK")))
      return std::nullopt;
  }
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, *w, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(d, *w, attrs.root, 0, 0, &x, &y, &child)) return std::nullopt;
  // The window as the user sees it: with the frame the window manager put around it (left,
  // right, top, bottom), so a framed window sized to its monitor covers it.
  auto extents = x11::property_items(d, *w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  extents.resize(4, 0);
  long border = attrs.border_width;
  long left = x - border - static_cast<long>(extents[0]);
  long top = y - border - static_cast<long>(extents[2]);
  long right = x + attrs.width + border + static_cast<long>(extents[1]);
  long bottom = y + attrs.height + border + static_cast<long>(extents[3]);
  std::vector<Monitor> monitors;
  {
    auto& s = shell::get();
    std::lock_guard guard(s.monitors_lock);
    monitors = s.monitors;
  }
  if (monitors.empty())
    monitors.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)), 1,
                        false, std::nullopt});
  // The monitor nearest to the window's centre.
  long cx = (left + right) / 2, cy = (top + bottom) / 2;
  const Monitor* best = nullptr;
  long best_distance = 0;
  for (const auto& m : monitors) {
    long dx = cx < m.x ? m.x - cx : (cx >= m.x + m.width ? cx - (m.x + m.width - 1) : 0);
    long dy = cy < m.y ? m.y - cy : (cy >= m.y + m.height ? cy - (m.y + m.height - 1) : 0);
    long distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) best = &m, best_distance = distance;
  }
  if (full || (left <= best->x && top <= best->y && right >= best->x + best->width &&
               bottom >= best->y + best->height))
    return FullScreenWindow{static_cast<WindowId>(*w), {static_cast<int>(left), static_cast<int>(top),
                                                        static_cast<int>(right - left),
                                                        static_cast<int>(bottom - top)}};
  return std::nullopt;
}

bool active_window_fullscreen() { return active_fullscreen_window().has_value(); }

void play_theme_sound(std::string_view name) {
  static std::mutex lock;
  static ca_context* context = nullptr;
  static bool failed = false;
  std::lock_guard guard(lock);
  if (failed) return;
  if (!context) {
    if (ca_context_create(&context) != CA_SUCCESS) {
      failed = true;
      context = nullptr;
      return;
    }
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Quellstow",
                            CA_PROP_APPLICATION_ID, "com.quellstow.app", nullptr);
  }
  std::string id(name);
  ca_context_play(context, 0, CA_PROP_EVENT_ID, id.c_str(), nullptr);  // returns at once
}

}  // namespace platform
