// What the island watchdog asks of the desktop: the pointer, the island's place, the
// monitors (RandR) and the windows stacked above the island (EWMH), on the asking thread's
// connection of the X11 layer, so the watchdog never waits for the main thread. And what it
// waits for: the desktop's changes as X events, on a second connection of its own.
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <unistd.h>
#include <pthread.h>

#include <algorithm>

#include "platform/desktop_watch.h"
#include "platform/threads.h"
#include "platform/windows.h"
#include "platform/linux/shell.h"
#include "platform/linux/wakeup.h"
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

std::optional<int> window_width(WindowId window) {
  Display* d = x11::thread_display();
  if (!d || !window) return std::nullopt;
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  x11::start_call(d);
  bool got = XGetGeometry(d, static_cast<Window>(window), &root, &x, &y, &width, &height, &border, &depth);
  if (!got || x11::call_error(d, false) != 0 || width == 0) return std::nullopt;
  return static_cast<int>(width);
}

double window_scale(App*) {
  auto& s = shell::get();
  std::lock_guard guard(s.monitors_lock);
  // GDK scales every window of an X display alike.
  if (s.monitors.empty() || !(s.monitors.front().scale > 0)) return 1.0;
  return s.monitors.front().scale;
}

namespace {

// The struts of the window manager's clients (panels, docks): 12 items each, as
// _NET_WM_STRUT_PARTIAL has them (left, right, top, bottom, then the start and end of each
// edge's span); an older _NET_WM_STRUT reserves its edges whole.
std::vector<std::vector<unsigned long>> client_struts(Display* d) {
  std::vector<std::vector<unsigned long>> out;
  for (unsigned long w : x11::property_items(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto strut = x11::property_items(d, w, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL);
    if (strut.size() < 12) {
      strut = x11::property_items(d, w, "_NET_WM_STRUT", XA_CARDINAL);
      if (strut.size() < 4) continue;
      strut.resize(4);
      constexpr unsigned long kWhole = 0xffffffffUL;
      strut.insert(strut.end(), {0, kWhole, 0, kWhole, 0, kWhole, 0, kWhole});
    }
    strut.resize(12);
    out.push_back(std::move(strut));
  }
  return out;
}

// What the struts leave of a monitor on a screen of that size; none when they take nothing.
// Struts count from the screen's edges; one applies where its span meets the monitor.
std::optional<Area> work_area(const Monitor& m, std::int64_t screen_w, std::int64_t screen_h,
                              const std::vector<std::vector<unsigned long>>& struts) {
  std::int64_t left = m.x, top = m.y;
  std::int64_t right = left + m.width, bottom = top + m.height;
  auto meets = [](unsigned long start, unsigned long end, std::int64_t from, std::int64_t to) {
    return static_cast<std::int64_t>(start) < to && static_cast<std::int64_t>(end) >= from;
  };
  for (const auto& s : struts) {
    auto size = [&](int i) { return static_cast<std::int64_t>(s[i]); };
    if (size(0) > 0 && meets(s[4], s[5], m.y, m.y + m.height)) left = std::max(left, size(0));
    if (size(1) > 0 && meets(s[6], s[7], m.y, m.y + m.height))
      right = std::min(right, screen_w - size(1));
    if (size(2) > 0 && meets(s[8], s[9], m.x, m.x + m.width)) top = std::max(top, size(2));
    if (size(3) > 0 && meets(s[10], s[11], m.x, m.x + m.width))
      bottom = std::min(bottom, screen_h - size(3));
  }
  // A strut that would leave nothing (or reach past the monitor) is ignored as broken.
  if (right <= left || bottom <= top) return std::nullopt;
  if (left == m.x && top == m.y && right == m.x + m.width && bottom == m.y + m.height)
    return std::nullopt;
  return Area{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
              static_cast<int>(bottom - top)};
}

}  // namespace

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
    out.push_back({m.x, m.y, m.width, m.height, scale, m.primary != 0, std::nullopt});
  }
  XRRFreeMonitors(info);
  auto struts = client_struts(d);
  std::int64_t screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
  for (auto& m : out) m.work = work_area(m, screen_w, screen_h, struts);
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
  const Atom fullscreen = x11::atom(d, "_NET_WM_STATE_FULLSCREEN");
  const Atom dock = x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK");
  const Atom notification = x11::atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
  std::optional<std::vector<Monitor>> monitors;  // looked up for the first window that needs them
  bool found = false;
  for (++it; it != stack.end() && !found; ++it) {
    Window w = static_cast<Window>(*it);
    auto state = x11::property_items(d, w, "_NET_WM_STATE", XA_ATOM);
    if (std::find(state.begin(), state.end(), above) != state.end()) continue;
    if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
    // Window managers put these above always-on-top windows by their own rules (openbox
    // stacks a focused full-screen window over them): reopening the island would not help.
    if (std::find(state.begin(), state.end(), fullscreen) != state.end()) continue;
    auto types = x11::property_items(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (std::any_of(types.begin(), types.end(),
                    [&](unsigned long t) { return t == dock || t == notification; }))
      continue;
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
    if (!(box.top < bottom && top < box.bottom && box.left < right && left < box.right)) continue;
    // Full screen by its size alone, with no state that says so (the full screen of SDL games
    // and kiosk browsers): openbox stacks it above always-on-top windows while it has the focus,
    // like one in the full-screen state (the island is kept over it instead).
    if (!monitors) monitors = list_monitors(nullptr).value_or(std::vector<Monitor>{});
    found = std::none_of(monitors->begin(), monitors->end(), [&](const Monitor& m) {
      return left <= m.x && top <= m.y && right >= static_cast<std::int64_t>(m.x) + m.width &&
             bottom >= static_cast<std::int64_t>(m.y) + m.height;
    });
  }
  return found;  // windows that went away meanwhile failed their queries only
}

bool desktop_shown() {
  Display* d = x11::thread_display();
  if (!d) return false;
  return x11::property_item(d, DefaultRootWindow(d), x11::atom(d, "_NET_SHOWING_DESKTOP"),
                            XA_CARDINAL) == 1UL;
}

void keep_island_over(WindowId island, std::optional<WindowId> window, bool with_desktop) {
  Display* d = x11::thread_display();
  if (!d || !island) return;
  // Window managers put a window that is transient for another in that one's layer (openbox,
  // metacity and xfwm4 stack a focused full-screen window above "always on top" ones); metacity
  // does so for a utility window only, and at its next restack, which the raise asks for.
  // While the desktop is shown they hide every window but the desktop and docks (openbox and
  // metacity; metacity reads a new type at once, openbox only when it takes the window).
  Window w = static_cast<Window>(island);
  if (with_desktop) window.reset();
  const char* kind = with_desktop ? "_NET_WM_WINDOW_TYPE_DOCK"
                     : window     ? "_NET_WM_WINDOW_TYPE_UTILITY"
                                  : "_NET_WM_WINDOW_TYPE_NORMAL";
  Atom type = x11::atom(d, kind);
  x11::start_call(d);
  XChangeProperty(d, w, x11::atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  if (window)
    XSetTransientForHint(d, w, static_cast<Window>(*window));
  else
    XDeleteProperty(d, w, XA_WM_TRANSIENT_FOR);
  XRaiseWindow(d, w);
  XFlush(d);
}

bool keep_island_shown(WindowId island, bool with_desktop) {
  Display* d = x11::thread_display();
  if (!d || !island) return false;
  Window w = static_cast<Window>(island);
  constexpr unsigned long kIconic = 3;  // ICCCM's IconicState
  constexpr unsigned long kEveryDesktop = 0xffffffffUL;
  Atom wm_state = x11::atom(d, "WM_STATE");
  auto state = x11::property_items(d, w, wm_state, wm_state);
  if (state.empty()) return false;  // not managed (yet)
  if (with_desktop) {
    // Hidden with the other windows before it was a panel (openbox reads a window's type only
    // when it takes the window on).
    XWindowAttributes attrs;
    x11::start_call(d);
    bool got = XGetWindowAttributes(d, w, &attrs) && x11::call_error(d, false) == 0;
    if (got && attrs.map_state != IsViewable) return true;
  }
  auto net_state = x11::property_items(d, w, "_NET_WM_STATE", XA_ATOM);
  bool hidden = std::find(net_state.begin(), net_state.end(),
                          x11::atom(d, "_NET_WM_STATE_HIDDEN")) != net_state.end();
  // A map request of a minimized window restores it (ICCCM's way from Iconic to Normal).
  if (state.front() == kIconic || hidden) {
    x11::start_call(d);
    XMapWindow(d, w);
    XFlush(d);
  }
  auto desktop = x11::property_items(d, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (!desktop.empty() && desktop.front() != kEveryDesktop)
    x11::send_client_message(d, w, "_NET_WM_DESKTOP", {static_cast<long>(kEveryDesktop), 2});
  return false;
}

struct DesktopWatch {
  Display* display = nullptr;
  Window root = 0;
  Window island = 0;
  Window active = 0;  // the active window, whose state and size are watched too
  int input_opcode = 0;
  int randr_events = 0;
  int saver_events = -1000;  // the screen saver's first event; matches none without it
  bool blanked_at_open = false;  // reported at the first wait
  Atom stacking = 0, clients = 0, active_atom = 0, wm_state = 0, workarea = 0, showing_desktop = 0;
};

namespace {

// The pointer over the island comes as XInput 2 events: GTK selects those on its windows, and
// the server then delivers a device event on a window to its XInput 2 clients alone, so core
// motion selected here would never come (crossings do, but not a move within the window).
constexpr long kIslandMask = StructureNotifyMask;
constexpr long kActiveMask = PropertyChangeMask | StructureNotifyMask;

// Events of this client on a window that may have gone meanwhile: its error is dropped.
void select_on(Display* d, Window w, long mask) {
  if (!w) return;
  x11::start_call(d);
  XSelectInput(d, w, mask);
}

// The pointer's crossings and motion over a window, as XInput 2 events (none: no longer).
void select_pointer_on(Display* d, Window w, bool on) {
  if (!w) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_Enter);
    XISetMask(bits, XI_Leave);
    XISetMask(bits, XI_Motion);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  x11::start_call(d);
  XISelectEvents(d, w, &mask, 1);
}

// Moves the watch of the active window's state and size to the window active now.
void follow_active(DesktopWatch& w) {
  Window now = x11::active_window(w.display).value_or(0);
  if (now == w.active) return;
  if (w.active != w.island) select_on(w.display, w.active, NoEventMask);
  if (now != w.island) select_on(w.display, now, kActiveMask);
  w.active = now;
}

void sort_event(DesktopWatch& w, XEvent& e, DesktopChanges& out) {
  if (e.type == GenericEvent) {
    if (e.xcookie.extension != w.input_opcode) return;
    // Raw events come from the root, crossings and motion from the island (nothing else selects
    // them).
    if (e.xcookie.evtype == XI_Enter || e.xcookie.evtype == XI_Leave || e.xcookie.evtype == XI_Motion)
      out.island = true;
    else
      out.input = true;
    return;
  }
  if (e.type >= w.randr_events && e.type <= w.randr_events + RRNotify) {
    XRRUpdateConfiguration(&e);
    out.monitors = true;
    return;
  }
  if (e.type == w.saver_events + ScreenSaverNotify) {
    out.blanked = reinterpret_cast<XScreenSaverNotifyEvent&>(e).state != ScreenSaverOff;
    return;
  }
  Window at = e.xany.window;
  switch (e.type) {
    case PropertyNotify:
      if (at == w.root) {
        if (e.xproperty.atom == w.active_atom) follow_active(w);
        if (e.xproperty.atom == w.active_atom || e.xproperty.atom == w.stacking ||
            e.xproperty.atom == w.clients || e.xproperty.atom == w.showing_desktop)
          out.windows = true;
        // The window manager's sum of the panels' struts: a panel came, went or changed.
        if (e.xproperty.atom == w.workarea) out.monitors = true;
      } else if (at == w.active && e.xproperty.atom == w.wm_state) {
        out.windows = true;  // full screen, maximized, hidden
      }
      return;
    case DestroyNotify:
      if (e.xdestroywindow.window == w.island) w.island = 0;
      if (e.xdestroywindow.window == w.active) w.active = 0;
      out.windows = true;
      return;
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case ReparentNotify:
    case CreateNotify:
    case GravityNotify:
    case CirculateNotify:
      // The root reports its top-level windows (frames, under a reparenting window manager);
      // the island and the active window report themselves.
      if (e.xany.window == w.island || (e.type == ConfigureNotify && e.xconfigure.window == w.island))
        out.island = true;
      out.windows = true;
      return;
    default:
      return;
  }
}

}  // namespace

std::expected<DesktopWatch*, std::string> open_desktop_watch() {
  Display* d = x11::open_display();
  if (!d) return std::unexpected("Couldn't open the X display");
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 1;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    x11::close_display(d);
    return std::unexpected("The X server lacks XInput 2.1");
  }
  auto* w = new DesktopWatch;
  w->display = d;
  w->root = DefaultRootWindow(d);
  w->input_opcode = opcode;
  w->stacking = x11::atom(d, "_NET_CLIENT_LIST_STACKING");
  w->clients = x11::atom(d, "_NET_CLIENT_LIST");
  w->active_atom = x11::atom(d, "_NET_ACTIVE_WINDOW");
  w->wm_state = x11::atom(d, "_NET_WM_STATE");
  w->workarea = x11::atom(d, "_NET_WORKAREA");
  w->showing_desktop = x11::atom(d, "_NET_SHOWING_DESKTOP");

  // Raw events come from the devices themselves, whichever window has the pointer or a grab.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, w->root, &mask, 1);
  XSelectInput(d, w->root, PropertyChangeMask | SubstructureNotifyMask);
  int randr_errors = 0;
  if (XRRQueryExtension(d, &w->randr_events, &randr_errors))
    XRRSelectInput(d, w->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                   RROutputChangeNotifyMask);
  else
    w->randr_events = -1000;  // matches no event type
  // The screen saver coming on and going off: the server's blanking, or a locker's saver.
  int saver_errors = 0;
  if (XScreenSaverQueryExtension(d, &w->saver_events, &saver_errors)) {
    XScreenSaverSelectInput(d, w->root, ScreenSaverNotifyMask);
    XScreenSaverInfo info{};
    w->blanked_at_open = XScreenSaverQueryInfo(d, w->root, &info) && info.state == ScreenSaverOn;
  } else {
    w->saver_events = -1000;
  }
  follow_active(*w);
  XSync(d, False);
  return w;
}

void watch_island(DesktopWatch* w, WindowId window) {
  if (!w) return;
  Window next = static_cast<Window>(window);
  if (w->island && w->island != next) {
    select_on(w->display, w->island, w->island == w->active ? kActiveMask : NoEventMask);
    select_pointer_on(w->display, w->island, false);
  }
  w->island = next;
  select_on(w->display, next, kIslandMask | (next == w->active ? kActiveMask : 0));
  select_pointer_on(w->display, next, true);
  XFlush(w->display);
}

DesktopChanges wait_for_desktop(DesktopWatch* w, int timeout_ms, Wakeup* wakeup) {
  DesktopChanges out;
  if (!w) {
    out.closed = true;
    return out;
  }
  Display* d = w->display;
  if (w->blanked_at_open) {
    w->blanked_at_open = false;
    out.blanked = true;
    timeout_ms = 0;
  }
  pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeup ? wakeup->fd : -1, POLLIN, 0}};
  nfds_t count = wakeup ? 2 : 1;
  // Already signalled wake-ups count even when X has events waiting.
  int ready = poll(p, count, XPending(d) == 0 ? timeout_ms : 0);
  if (ready > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
    out.closed = true;
    return out;
  }
  if (count == 2 && (p[1].revents & POLLIN)) {
    std::uint64_t n = 0;
    ssize_t got = read(wakeup->fd, &n, sizeof n);  // clears the counter
    (void)got;
    out.woken = true;
  }
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    sort_event(*w, e, out);
  }
  return out;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
