// The window manager's clients through EWMH: listing, activating and flagging windows.
// These run on the hook server thread and on command tasks, never on the main thread, each on
// the calling thread's own connection of the X11 layer; GTK's is never touched.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/desktop_windows.h"
#include "platform/linux/x11.h"

namespace platform {

namespace {

std::vector<Window> window_list(Display* d, const char* name) {
  auto items = x11::property_items(d, DefaultRootWindow(d), name, XA_WINDOW);
  return {items.begin(), items.end()};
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

std::string window_title(Display* d, Window window) {
  Atom utf8 = x11::atom(d, "UTF8_STRING");
  if (auto net_name = x11::property_text(d, window, x11::atom(d, "_NET_WM_NAME"), utf8))
    return *net_name;

  XTextProperty text{};
  if (!XGetWMName(d, window, &text) || !text.value) return {};
  std::string_view raw(reinterpret_cast<char*>(text.value), text.nitems);
  std::string out;
  if (text.format != 8) {
  } else if (text.encoding == XA_STRING) {
    out = latin1_to_utf8(raw);
  } else if (text.encoding == utf8) {
    out = std::string(raw);
  } else {
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list) {
      if (n > 0 && list[0]) out = list[0];
      XFreeStringList(list);
    }
  }
  XFree(text.value);
  return out;
}

std::string this_host() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool is_candidate(Display* d, Window window, const std::string& host) {
  // Withdrawn windows are not shown at all; normal and minimised ones are.
  Atom wm_state = x11::atom(d, "WM_STATE");
  auto state = x11::property_item(d, window, wm_state, wm_state);
  if (state && *state == WithdrawnState) return false;

  Window owner = 0;
  if (XGetTransientForHint(d, window, &owner) && owner != 0) return false;

  auto types = x11::property_items(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  Atom desktop = x11::atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
  Atom dock = x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK");
  for (Atom t : types)
    if (t == desktop || t == dock) return false;

  // A process id means something only on the machine it came from.
  XTextProperty machine{};
  if (XGetWMClientMachine(d, window, &machine) && machine.value) {
    std::string remote(reinterpret_cast<char*>(machine.value), machine.nitems);
    XFree(machine.value);
    if (!host.empty() && remote != host) return false;
  }
  return true;
}

}  // namespace

std::vector<ClientWindow> list_client_windows() {
  Display* d = x11::thread_display();
  std::vector<ClientWindow> out;
  if (!d) return out;
  // The stacking list runs bottom to top; a window manager without it still has the plain list.
  auto windows = window_list(d, "_NET_CLIENT_LIST_STACKING");
  if (windows.empty()) windows = window_list(d, "_NET_CLIENT_LIST");
  std::reverse(windows.begin(), windows.end());
  const std::string host = this_host();
  Atom pid_atom = x11::atom(d, "_NET_WM_PID");
  for (Window w : windows) {
    auto pid = x11::property_item(d, w, pid_atom, XA_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7fffffffUL) continue;
    if (!is_candidate(d, w, host)) continue;
    out.push_back({static_cast<WindowId>(w), static_cast<int>(*pid), window_title(d, w)});
  }
  return out;
}

bool is_window(WindowId window) {
  if (window == 0) return false;
  Display* d = x11::thread_display();
  if (!d) return false;
  auto windows = window_list(d, "_NET_CLIENT_LIST");
  if (windows.empty()) windows = window_list(d, "_NET_CLIENT_LIST_STACKING");
  return std::find(windows.begin(), windows.end(), static_cast<Window>(window)) != windows.end();
}

bool bring_window_forward(WindowId window) {
  Display* d = x11::thread_display();
  if (!d || window == 0) return false;
  // Source 2: a request on the user's behalf from a pager-like tool, which window managers
  // honour without focus-stealing prevention. It also brings a minimised window back.
  x11::send_client_message(d, static_cast<Window>(window), "_NET_ACTIVE_WINDOW",
                           {2, CurrentTime, 0, 0, 0});
  // A window minimised a moment ago may still be named active until the window manager has
  // moved the focus on, so it counts only once it is shown again too.
  Atom wm_state = x11::atom(d, "WM_STATE");
  auto forward = [&] {
    auto active = x11::active_window(d);
    if (!active || *active != static_cast<Window>(window)) return false;
    auto state = x11::property_item(d, *active, wm_state, wm_state);
    return !state || *state == NormalState;
  };
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(500);
  while (true) {
    if (forward()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void flash_window(WindowId window) {
  Display* d = x11::thread_display();
  if (!d || window == 0) return;
  constexpr long add = 1;  // _NET_WM_STATE_ADD
  x11::send_client_message(
      d, static_cast<Window>(window), "_NET_WM_STATE",
      {add, static_cast<long>(x11::atom(d, "_NET_WM_STATE_DEMANDS_ATTENTION")), 0, 2, 0});
}

}  // namespace platform
