#include "platform/linux/x11_own.h"

#include <X11/Xlibint.h>

namespace platform::x11 {

namespace {

// A connection is read by the thread that opened it, so its errors land on that thread.
thread_local int tl_error = 0;

Bool keep_error(Display*, XErrorEvent* event, xError*) {
  if (tl_error == 0) tl_error = event->error_code;
  return False;  // handled: the process-wide handler never sees it
}

}  // namespace

Display* open_own_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // Every error code, the core ones included, is turned into an event by this hook first.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, keep_error);
  return display;
}

int take_error(Display* display) {
  XSync(display, False);
  return take_seen_error();
}

int take_seen_error() {
  int code = tl_error;
  tl_error = 0;
  return code;
}

}  // namespace platform::x11
