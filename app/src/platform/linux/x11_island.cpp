// What the island watchdog asks of the desktop: the pointer, the island's place, the
// monitors (RandR) and the windows stacked above the island (EWMH). Each thread that asks
// keeps an X connection of its own, so the watchdog never waits for the main thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/linux/shell.h"
#include "platform/linux/x11_own.h"

namespace platform {

namespace {

Display* own_display() {
  thread_local Display* display = x11::open_own_display();
  return display;
}

// The 32-bit items of a property (Xlib hands them over as longs); empty when it is missing
// or of another type.
std::vector<unsigned long> property_items(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual,
                         &format, &count, &after, &data) != Success)
    return out;
  if (data && actual == type && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<PointerOverWindow> pointer_over_window(WindowId window) {
  Display* d = own_display();
  if (!d || !window) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen; a vanished window fails the request.
  bool same = XQueryPointer(d, static_cast<Window>(window), &root, &child, &root_x, &root_y, &x,
                            &y, &mask);
  bool failed = x11::take_seen_error() != 0;
  if (!same || failed) return std::nullopt;
  return PointerOverWindow{{root_x, root_y}, {root_x - x, root_y - y}};
}

std::optional<Point> pointer_position() {
  Display* d = own_display();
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
  Display* d = own_display();
  if (!d) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (x11::take_seen_error() != 0 || !info) {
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
  Display* d = own_display();
  if (!d || !window) return false;
  Window root = DefaultRootWindow(d);
  // Bottom to top.
  auto stack = property_items(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  auto it = std::find(stack.begin(), stack.end(), static_cast<unsigned long>(window));
  if (it == stack.end()) {
    x11::take_seen_error();
    return false;
  }
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  bool found = false;
  for (++it; it != stack.end() && !found; ++it) {
    Window w = static_cast<Window>(*it);
    auto state = property_items(d, w, "_NET_WM_STATE", XA_ATOM);
    if (std::find(state.begin(), state.end(), above) != state.end()) continue;
    if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child)) continue;
    // The frame the window manager put around it: left, right, top, bottom.
    auto extents = property_items(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    extents.resize(4, 0);
    std::int64_t border = attrs.border_width;
    std::int64_t left = x - border - static_cast<std::int64_t>(extents[0]);
    std::int64_t right = x + attrs.width + border + static_cast<std::int64_t>(extents[1]);
    std::int64_t top = y - border - static_cast<std::int64_t>(extents[2]);
    std::int64_t bottom = y + attrs.height + border + static_cast<std::int64_t>(extents[3]);
    found = box.top < bottom && top < box.bottom && box.left < right && left < box.right;
  }
  x11::take_seen_error();  // windows that went away meanwhile
  return found;
}

}  // namespace platform
