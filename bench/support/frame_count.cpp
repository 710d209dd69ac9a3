// frame_count WINDOW: counts the frames drawn into an X window (its id, as xwininfo gives it),
// as the X server sees them: every drawing into the window raises damage (the Damage
// extension), and a frame's drawing comes in a few requests close together, so damage
// less than 5 ms after the previous one counts with its frame. Prints the time of each
// frame (milliseconds of the monotonic clock, one a line, flushed) until it is ended or
// the window goes.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: frame_count WINDOW\n");
    return 2;
  }
  Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "frame_count: no display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "frame_count: the X server has no Damage extension\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  XSelectInput(display, window, StructureNotifyMask);
  Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  double last = -1e9;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == DestroyNotify) return 0;
    if (event.type != event_base + XDamageNotify) continue;
    XDamageSubtract(display, damage, None, None);
    double t = now_ms();
    if (t - last >= 5) {
      std::printf("%.1f\n", t);
      std::fflush(stdout);
    }
    last = t;
  }
}
