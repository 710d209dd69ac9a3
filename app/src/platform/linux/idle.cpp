// Input idle time from the X screen saver extension.
#include <X11/extensions/scrnsaver.h>

#include "platform/desktop.h"
#include "platform/linux/x11.h"

namespace platform {

std::uint64_t input_idle_ms() {
  Display* d = x11::thread_display();
  if (!d) return 0;
  int event_base = 0, error_base = 0;  // the extension's answer is kept with the connection
  if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) return 0;
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(d, DefaultRootWindow(d), &info)) return 0;
  return info.idle;
}

}  // namespace platform
