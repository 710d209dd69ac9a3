// What the island watchdog asks of the desktop: the pointer, the island's place, the
// monitors (RandR) and the windows stacked above the island (EWMH), on the asking thread's
// connection of the X11 layer, so the watchdog never waits for the main thread.
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/linux/shell.h"
#include "platform/linux/x11.h"

namespace platform {

std::optional<PointerOverWindow> pointer_over_window(WindowId window) {
  Display* d = x11::thread_display();
  if (!d || !window) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen; a vanished window fails the request.
  x11::start_call(d);
  bool same = XQueryPointer(d, static_cast<Window>(window), &root, &child, &root_x, &root_y, &x,
                            &y, &mask);
  bool failed = x11::call_error(d, false) != 0;
  if (!same || failed) return std::nullopt;
  return PointerOverWindow{{root_x, root_y}, {root_x - x, root_y - y}};
}

std::optional<Point> pointer_position() {
  Display* d = x11::thread_display();
  if (!d) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask))
    return std::nullopt;
  return Point{x, y};
}

double window_scale(App*) {
  auto& s = shell::get();
  std::lock_guard guard(s.monitors_lock);
  // GDK scales every window of an X display alike.
  if (s.monitors.empty() || !(s.monitors.front().scale > 0)) return 1.0;
  return s.monitors.front().scale;
}

std::optional<std::vector<Monitor>> list_monitors(App* app) {
  Display* d = x11::thread_display();
  if (!d) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  int count = 0;
  x11::start_call(d);
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (x11::call_error(d, false) != 0 || !info) {
    if (info) XRRFreeMonitors(info);
    return std::nullopt;
  }
  double scale = window_scale(app);
  std::vector<Monitor> out;
  for (int i = 0; i < count; ++i) {
    const auto& m = info[i];
    if (m.width <= 0 || m.height <= 0) continue;
    out.push_back({m.x, m.y, m.width, m.height, scale, m.primary != 0});
  }
  XRRFreeMonitors(info);
  return out;
}

bool window_covered(WindowId window, ScreenBox box) {
  Display* d = x11::thread_display();
  if (!d || !window) return false;
  Window root = DefaultRootWindow(d);
  // Bottom to top.
  auto stack = x11::property_items(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  auto it = std::find(stack.begin(), stack.end(), static_cast<unsigned long>(window));
  if (it == stack.end()) return false;
  const Atom above = x11::atom(d, "_NET_WM_STATE_ABOVE");
  const Atom hidden = x11::atom(d, "_NET_WM_STATE_HIDDEN");
  bool found = false;
  for (++it; it != stack.end() && !found; ++it) {
    Window w = static_cast<Window>(*it);
    auto state = x11::property_items(d, w, "_NET_WM_STATE", XA_ATOM);
    if (std::find(state.begin(), state.end(), above) != state.end()) continue;
    if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child)) continue;
    // The frame the window manager put around it: left, right, top, bottom.
    auto extents = x11::property_items(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    extents.resize(4, 0);
    std::int64_t border = attrs.border_width;
    std::int64_t left = x - border - static_cast<std::int64_t>(extents[0]);
    std::int64_t right = x + attrs.width + border + static_cast<std::int64_t>(extents[1]);
    std::int64_t top = y - border - static_cast<std::int64_t>(extents[2]);
    std::int64_t bottom = y + attrs.height + border + static_cast<std::int64_t>(extents[3]);
    found = box.top < bottom && top < box.bottom && box.left < right && left < box.right;
  }
  return found;  // windows that went away meanwhile failed their queries only
}

}  // namespace platform
