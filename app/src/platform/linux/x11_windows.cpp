// The window manager's clients through EWMH: listing, activating and flagging windows.
// These run on the hook server thread and on command tasks, never on the main thread, so
// each call opens its own Xlib connection and closes it again; GTK's is never touched.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {

namespace {

// Xlib reports protocol errors (a window that vanished between two requests, say) to one
// process-wide handler whose default ends the process. Ours swallows errors on the
// connections of this file and hands every other one to the handler that was there before.
thread_local Display* tl_display = nullptr;
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == tl_display) return 0;
  if (previous_handler) return previous_handler(display, event);
  return 0;
}

struct Connection {
  Display* display = nullptr;
  Window root = 0;

  Connection() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler = XSetErrorHandler(on_x_error); });
    display = XOpenDisplay(nullptr);
    if (display) {
      root = DefaultRootWindow(display);
      tl_display = display;
    }
  }
  ~Connection() {
    if (!display) return;
    XSync(display, False);
    XCloseDisplay(display);
    tl_display = nullptr;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }
};

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// A property as raw items; empty when it is missing or of another type/format.
struct Property {
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  unsigned long count = 0;
  Atom type = None;
  int format = 0;
};

Property get_property(const Connection& c, Window window, Atom name, Atom type) {
  Property out;
  unsigned char* data = nullptr;
  unsigned long after = 0;
  if (XGetWindowProperty(c.display, window, name, 0, 1 << 20, False, type, &out.type,
                         &out.format, &out.count, &after, &data) != Success) {
    return {};
  }
  out.data.reset(data);
  if (type != AnyPropertyType && out.type != type) return {};
  return out;
}

std::vector<Window> window_list(const Connection& c, const char* name) {
  auto prop = get_property(c, c.root, c.atom(name), XA_WINDOW);
  std::vector<Window> out;
  if (prop.format != 32 || !prop.data) return out;
  auto* items = reinterpret_cast<unsigned long*>(prop.data.get());  // 32-bit items are longs
  out.assign(items, items + prop.count);
  return out;
}

std::optional<unsigned long> cardinal(const Connection& c, Window window, Atom name, Atom type) {
  auto prop = get_property(c, window, name, type);
  if (prop.format != 32 || prop.count < 1 || !prop.data) return std::nullopt;
  return reinterpret_cast<unsigned long*>(prop.data.get())[0];
}

std::vector<Atom> atoms(const Connection& c, Window window, const char* name) {
  auto prop = get_property(c, window, c.atom(name), XA_ATOM);
  std::vector<Atom> out;
  if (prop.format != 32 || !prop.data) return out;
  auto* items = reinterpret_cast<unsigned long*>(prop.data.get());
  out.assign(items, items + prop.count);
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::string window_title(const Connection& c, Window window) {
  Atom utf8 = c.atom("UTF8_STRING");
  auto net_name = get_property(c, window, c.atom("_NET_WM_NAME"), utf8);
  if (net_name.format == 8 && net_name.data && net_name.count > 0)
    return std::string(reinterpret_cast<char*>(net_name.data.get()), net_name.count);

  XTextProperty text{};
  if (!XGetWMName(c.display, window, &text) || !text.value) return {};
  std::unique_ptr<unsigned char, XFreeDeleter> owned(text.value);
  std::string_view raw(reinterpret_cast<char*>(text.value), text.nitems);
  if (text.format != 8) return {};
  if (text.encoding == XA_STRING) return latin1_to_utf8(raw);
  if (text.encoding == utf8) return std::string(raw);
  char** list = nullptr;
  int n = 0;
  std::string out;
  if (Xutf8TextPropertyToTextList(c.display, &text, &list, &n) >= Success && list) {
    if (n > 0 && list[0]) out = list[0];
    XFreeStringList(list);
  }
  return out;
}

std::string this_host() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool is_candidate(const Connection& c, Window window, const std::string& host) {
  // Withdrawn windows are not shown at all; normal and minimised ones are.
  Atom wm_state = c.atom("WM_STATE");
  auto state = cardinal(c, window, wm_state, wm_state);
  if (state && *state == WithdrawnState) return false;

  Window owner = 0;
  if (XGetTransientForHint(c.display, window, &owner) && owner != 0) return false;

  auto types = atoms(c, window, "_NET_WM_WINDOW_TYPE");
  Atom desktop = c.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  Atom dock = c.atom("_NET_WM_WINDOW_TYPE_DOCK");
  for (Atom t : types)
    if (t == desktop || t == dock) return false;

  // A process id means something only on the machine it came from.
  XTextProperty machine{};
  if (XGetWMClientMachine(c.display, window, &machine) && machine.value) {
    std::string remote(reinterpret_cast<char*>(machine.value), machine.nitems);
    XFree(machine.value);
    if (!host.empty() && remote != host) return false;
  }
  return true;
}

std::optional<Window> active_window(const Connection& c) {
  auto active = cardinal(c, c.root, c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active) return std::nullopt;
  return static_cast<Window>(*active);
}

void send_root_message(const Connection& c, Window window, Atom type,
                       std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = c.display;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  int i = 0;
  for (long v : data) event.xclient.data.l[i++] = v;
  XSendEvent(c.display, c.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(c.display);
}

}  // namespace

std::vector<ClientWindow> list_client_windows() {
  Connection c;
  std::vector<ClientWindow> out;
  if (!c.display) return out;
  // The stacking list runs bottom to top; a window manager without it still has the plain list.
  auto windows = window_list(c, "_NET_CLIENT_LIST_STACKING");
  if (windows.empty()) windows = window_list(c, "_NET_CLIENT_LIST");
  std::reverse(windows.begin(), windows.end());
  const std::string host = this_host();
  Atom pid_atom = c.atom("_NET_WM_PID");
  for (Window w : windows) {
    auto pid = cardinal(c, w, pid_atom, XA_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7fffffffUL) continue;
    if (!is_candidate(c, w, host)) continue;
    out.push_back({static_cast<WindowId>(w), static_cast<int>(*pid), window_title(c, w)});
  }
  return out;
}

bool is_window(WindowId window) {
  if (window == 0) return false;
  Connection c;
  if (!c.display) return false;
  auto windows = window_list(c, "_NET_CLIENT_LIST");
  if (windows.empty()) windows = window_list(c, "_NET_CLIENT_LIST_STACKING");
  return std::find(windows.begin(), windows.end(), static_cast<Window>(window)) != windows.end();
}

bool bring_window_forward(WindowId window) {
  Connection c;
  if (!c.display || window == 0) return false;
  // Source 2: a request on the user's behalf from a pager-like tool, which window managers
  // honour without focus-stealing prevention. It also brings a minimised window back.
  send_root_message(c, static_cast<Window>(window), c.atom("_NET_ACTIVE_WINDOW"),
                    {2, CurrentTime, 0, 0, 0});
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(500);
  while (true) {
    auto active = active_window(c);
    if (active && *active == static_cast<Window>(window)) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void flash_window(WindowId window) {
  Connection c;
  if (!c.display || window == 0) return;
  constexpr long add = 1;  // _NET_WM_STATE_ADD
  send_root_message(c, static_cast<Window>(window), c.atom("_NET_WM_STATE"),
                    {add, static_cast<long>(c.atom("_NET_WM_STATE_DEMANDS_ATTENTION")), 0, 2, 0});
}

}  // namespace platform
