// Input idle time from the X screen saver extension.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/platform.h"

namespace platform {

namespace {

// One display connection per thread: Xlib connections aren't shared between threads here.
struct IdleDisplay {
  Display* display = nullptr;
  bool has_extension = false;
  XScreenSaverInfo* info = nullptr;
  ~IdleDisplay() {
    if (info) XFree(info);
    if (display) XCloseDisplay(display);
  }
  // Without a display yet, each call tries again (the X server may start later).
  bool open() {
    if (display) return true;
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    int event_base = 0, error_base = 0;
    has_extension = XScreenSaverQueryExtension(display, &event_base, &error_base);
    if (has_extension && !info) info = XScreenSaverAllocInfo();
    return true;
  }
};

}  // namespace

std::uint64_t input_idle_ms() {
  thread_local IdleDisplay idle;
  if (!idle.open() || !idle.has_extension || !idle.info) return 0;
  if (!XScreenSaverQueryInfo(idle.display, DefaultRootWindow(idle.display), idle.info)) return 0;
  return idle.info->idle;
}

}  // namespace platform
