// X11 helpers that any thread may call: the active window, handing the focus back, full
// screen; and the sounds of the freedesktop theme.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <canberra.h>

#include <algorithm>
#include <mutex>

#include "platform/linux/shell.h"

namespace platform {

namespace {

// One connection per thread: Xlib isn't used across threads here.
Display* display() {
  thread_local Display* d = XOpenDisplay(nullptr);
  return d;
}

std::vector<Atom> read_atoms(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success && data) {
    if (type == XA_ATOM && format == 32)
      out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    XFree(data);
  }
  return out;
}

std::optional<Window> read_window(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> out;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success && data) {
    if (type == XA_WINDOW && format == 32 && count == 1) {
      Window value = *reinterpret_cast<Window*>(data);
      if (value != 0) out = value;
    }
    XFree(data);
  }
  return out;
}

bool has_atom(const std::vector<Atom>& list, Atom a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

std::optional<WindowId> active_window() {
  Display* d = display();
  if (!d) return std::nullopt;
  auto w = read_window(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  if (!w) return std::nullopt;
  return static_cast<WindowId>(*w);
}

void activate_window(WindowId window) {
  Display* d = display();
  if (!d || !window) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager-like tool: honoured without a user time
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

bool active_window_fullscreen() {
  Display* d = display();
  if (!d) return false;
  // GDK's error handler ignores errors of connections it didn't open, such as this one,
  // so a window that vanishes meanwhile only fails a query.
  bool result = false;
  do {
    auto w = read_window(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
    if (!w) break;
    auto state = read_atoms(d, *w, "_NET_WM_STATE");
    if (has_atom(state, XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False))) {
      result = true;
      break;
    }
    if (has_atom(state, XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)) &&
        has_atom(state, XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)))
      break;
    // The desktop and panels are never full screen.
    auto types = read_atoms(d, *w, "_NET_WM_WINDOW_TYPE");
    if (has_atom(types, XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False)) ||
        has_atom(types, XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False)))
      break;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, *w, &attrs)) break;
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(d, *w, attrs.root, 0, 0, &x, &y, &child)) break;
    std::vector<Monitor> monitors;
    {
      auto& s = shell::get();
      std::lock_guard guard(s.monitors_lock);
      monitors = s.monitors;
    }
    if (monitors.empty())
      monitors.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)), 1});
    // The monitor nearest to the window's centre.
    long cx = x + attrs.width / 2, cy = y + attrs.height / 2;
    const Monitor* best = nullptr;
    long best_distance = 0;
    for (const auto& m : monitors) {
      long dx = cx < m.x ? m.x - cx : (cx >= m.x + m.width ? cx - (m.x + m.width - 1) : 0);
      long dy = cy < m.y ? m.y - cy : (cy >= m.y + m.height ? cy - (m.y + m.height - 1) : 0);
      long distance = dx * dx + dy * dy;
      if (!best || distance < best_distance) best = &m, best_distance = distance;
    }
    result = x <= best->x && y <= best->y && x + attrs.width >= best->x + best->width &&
             y + attrs.height >= best->y + best->height;
  } while (false);
  return result;
}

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
