#include <poll.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/linux/x11.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xatom.h>
#include <X11/Xlibint.h>

namespace platform::x11 {

namespace {

// What a connection's current call has seen: the serial of its first request and the first
// error since.
struct CallErrors {
  unsigned long since = 0;
  int code = 0;
};

std::mutex errors_lock;
std::unordered_map<Display*, CallErrors>& errors() {
  static auto* table = new std::unordered_map<Display*, CallErrors>;  // outlives thread exits
  return *table;
}

// Xlib turns each error into an event through this per-connection hook before the
// process-wide handler; answering False drops it there.
Bool keep_error(Display* display, XErrorEvent* event, xError*) {
  std::lock_guard guard(errors_lock);
  auto it = errors().find(display);
  if (it != errors().end() && it->second.code == 0 && event->serial >= it->second.since)
    it->second.code = event->error_code;
  return False;
}

// The server has gone (it ended or was killed): closing would talk to it, and Xlib ends the
// process when a connection breaks.
bool server_gone(Display* display) {
  pollfd p{ConnectionNumber(display), POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

struct ThreadConnection {
  Display* display = nullptr;
  ~ThreadConnection() {
    if (!display) return;
    if (!server_gone(display)) {
      close_display(display);
      return;
    }
    std::lock_guard guard(errors_lock);
    errors().erase(display);
    ::close(ConnectionNumber(display));  // the rest of it is left behind, never used again
  }
};

struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p) XFree(p);
  }
};

// A property as Xlib returns it; no data when the request failed.
struct Property {
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
};

Property get_property(Display* display, Window window, Atom name, Atom type) {
  Property out;
  unsigned char* data = nullptr;
  unsigned long after = 0;
  if (XGetWindowProperty(display, window, name, 0, 1 << 20, False, type, &out.type, &out.format,
                         &out.count, &after, &data) != Success)
    return {};
  out.data.reset(data);
  if (type != AnyPropertyType && out.type != type) return {};
  return out;
}

}  // namespace

Display* open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  {
    std::lock_guard guard(errors_lock);
    errors()[display] = {};
  }
  // Every error code, the core ones included, passes this hook first.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, keep_error);
  return display;
}

void close_display(Display* display) {
  {
    std::lock_guard guard(errors_lock);
    errors().erase(display);  // first: a connection opened next may get the same address
  }
  XCloseDisplay(display);  // its last errors still pass the hook, which drops them
}

Display* thread_display() {
  thread_local ThreadConnection connection;
  if (!connection.display) connection.display = open_display();
  return connection.display;
}

void start_call(Display* display) {
  unsigned long next = NextRequest(display);
  std::lock_guard guard(errors_lock);
  errors()[display] = {next, 0};
}

int call_error(Display* display, bool wait) {
  if (wait) XSync(display, False);
  std::lock_guard guard(errors_lock);
  auto it = errors().find(display);
  return it == errors().end() ? 0 : it->second.code;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::vector<unsigned long> property_items(Display* display, Window window, Atom name, Atom type) {
  auto prop = get_property(display, window, name, type);
  std::vector<unsigned long> out;
  if (prop.format != 32 || !prop.data) return out;
  auto* items = reinterpret_cast<unsigned long*>(prop.data.get());  // 32-bit items are longs
  out.assign(items, items + prop.count);
  return out;
}

std::vector<unsigned long> property_items(Display* display, Window window, const char* name,
                                          Atom type) {
  return property_items(display, window, atom(display, name), type);
}

std::optional<unsigned long> property_item(Display* display, Window window, Atom name, Atom type) {
  auto items = property_items(display, window, name, type);
  if (items.empty()) return std::nullopt;
  return items.front();
}

std::optional<std::string> property_text(Display* display, Window window, Atom name, Atom type) {
  auto prop = get_property(display, window, name, type);
  if (prop.format != 8 || !prop.data || prop.count == 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(prop.data.get()), prop.count);
}

std::optional<Window> active_window(Display* display) {
  auto active = property_item(display, DefaultRootWindow(display),
                              atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  return static_cast<Window>(*active);
}

void send_client_message(Display* display, Window window, const char* type,
                         std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = atom(display, type);
  event.xclient.format = 32;
  int i = 0;
  for (long v : data) {
    if (i == 5) break;
    event.xclient.data.l[i++] = v;
  }
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace platform::x11
