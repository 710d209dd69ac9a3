// The null island watchdog's view of the desktop: the pointer, the monitors and covering
// windows as the script says; the desktop watch reports the changes the script queues.
#include <pthread.h>

#include <cstdint>

#include "platform/null/script.h"

namespace platform {

// Holds only the window last given to watch_island. The null wait takes no notice of it.
struct DesktopWatch {
  WindowId island = 0;
};

namespace {

// True once any change flag is set. wait_for_desktop stops waiting on that.
bool any(const DesktopChanges& c) {
  return c.input || c.island || c.windows || c.monitors || c.blanked || c.woken || c.closed;
}

}  // namespace

std::optional<PointerOverWindow> pointer_over_window(WindowId window) {
  std::optional<PointerOverWindow> out;
  null::peek([&](const null::Desktop& d) {
    if (!d.display || !d.pointer) return;
    // Every labelled window is checked, so when ids repeat, the last match in map order wins. A
    // window with no place reports Point{}.
    for (const auto& [label, w] : d.windows)
      if (w.id == window) out = PointerOverWindow{*d.pointer, w.place.value_or(Point{})};
  });
  return out;
}

std::optional<Point> pointer_position() {
  std::optional<Point> out;
  null::peek([&](const null::Desktop& d) {
    if (d.display) out = d.pointer;
  });
  return out;
}

std::optional<int> window_width(WindowId window) {
  std::optional<int> out;
  null::peek([&](const null::Desktop& d) {
    if (!d.display) return;
    for (const auto& [label, w] : d.windows)
      if (w.id == window) out = static_cast<int>(w.plan.width * d.scale);
  });
  return out;
}

double window_scale(App*) {
  double scale = 1.0;
  // The scale is read whether or not there is a display, so the 1.0 default is always replaced.
  null::peek([&](const null::Desktop& d) { scale = d.scale; });
  return scale;
}

std::optional<std::vector<Monitor>> list_monitors(App*) {
  std::optional<std::vector<Monitor>> out;
  null::peek([&](const null::Desktop& d) {
    if (d.display) out = d.monitors;
  });
  return out;
}

bool window_covered(WindowId window, ScreenBox) {
  bool covered = false;
  // Only the covered set decides the answer. The box plays no part, and without a display nothing
  // counts as covered.
  null::peek([&](const null::Desktop& d) { covered = d.display && d.covered.contains(window); });
  return covered;
}

bool desktop_shown() {
  bool shown = false;
  null::peek([&](const null::Desktop& d) { shown = d.display && d.desktop_shown; });
  return shown;
}

void keep_island_over(WindowId island, std::optional<WindowId> window, bool with_desktop) {
  null::script([&](null::Desktop& d) {
    // An island kept with the desktop is never recorded over a window. Both entries are rewritten
    // on each call, so an earlier call's entry doesn't linger.
    if (window && !with_desktop) d.island_over[island] = *window;
    else d.island_over.erase(island);
    if (with_desktop) d.island_with_desktop.insert(island);
    else d.island_with_desktop.erase(island);
  });
}

bool keep_island_shown(WindowId island, bool) {
  // Every request is appended, repeats included, and the call always answers false.
  null::script([&](null::Desktop& d) { d.island_kept_shown.push_back(island); });
  return false;
}

std::expected<DesktopWatch*, std::string> open_desktop_watch() {
  bool display = false;
  null::peek([&](const null::Desktop& d) { display = d.display; });
  if (!display) return std::unexpected("Couldn't open the X display");
  return null::keep_for_process<DesktopWatch>();
}

void watch_island(DesktopWatch* watch, WindowId window) {
  watch->island = window;
  null::script([&](null::Desktop& d) { d.watched_island = window; });
}

DesktopChanges wait_for_desktop(DesktopWatch*, int timeout_ms, Wakeup* wakeup) {
  DesktopChanges out;
  null::wait_for(
      [&](null::Desktop& d) {
        // Queued changes are consumed on each pass and then cleared, so a change is reported once.
        // closed reflects only the latest pass, and blanked is copied only when set.
        out.woken = out.woken || null::take_wakeup(wakeup);
        out.closed = !d.display;
        out.input = out.input || d.changes.input;
        out.island = out.island || d.changes.island;
        out.windows = out.windows || d.changes.windows;
        out.monitors = out.monitors || d.changes.monitors;
        if (d.changes.blanked) out.blanked = d.changes.blanked;
        d.changes = {};
        return any(out);
      },
      timeout_ms);
  return out;
}

// On Linux, pthread_setname_np refuses a name of more than 15 characters, and the thread keeps its
// old name.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
