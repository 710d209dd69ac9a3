// The null shell: a loop that only waits for request_exit, trays as records, the active window
// and sounds as the script says.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/null/recording.h"
#include "platform/null/script.h"

namespace platform {

std::expected<App*, std::string> create_shell(ShellConfig) { return make_recording_app(); }

// Any code left by an earlier loop is cleared, and the loop is marked running before setup runs,
// so a request_exit made during setup is kept.
int run_shell(App*, std::function<std::expected<void, std::string>()> setup) {
  null::script([](null::Desktop& d) {
    d.exit_code.reset();
    d.shell_running = true;
  });
  // A failing setup is printed to standard error and the process aborts; run_shell returns no code
  // for it.
  if (auto result = setup(); !result) {
    std::fprintf(stderr, "Quellstow couldn't start: %s\n", result.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  int code = 0;
  // The check runs under the lock each time the desktop is scripted. It takes the code and clears
  // shell_running in the same step, so a request_exit after the loop ends returns false.
  null::wait_for(
      [&](null::Desktop& d) {
        d.shell_running = !d.exit_code;
        code = d.exit_code.value_or(0);
        return d.exit_code.has_value();
      },
      -1);
  return code;
}

bool request_exit(App*, int code) {
  bool running = false;
  null::script([&](null::Desktop& d) {
    running = d.shell_running;
    // The code is stored only while a loop runs. Storing it through script wakes the loop's wait,
    // which then takes it.
    if (running) d.exit_code = code;
  });
  return running;
}

std::expected<void, std::string> create_tray(App*, std::string_view id, const Image&,
                                             std::string_view tooltip,
                                             const std::vector<MenuEntry>& menu) {
  null::script([&](null::Desktop& d) {
    // A create_tray with an id already recorded replaces that record; the icon isn't recorded.
    d.trays[std::string(id)] = {std::string(tooltip), menu};
  });
  return {};
}

bool set_tray_menu(App*, std::string_view id, const std::vector<MenuEntry>& menu) {
  bool found = false;
  null::script([&](null::Desktop& d) {
    auto it = d.trays.find(std::string(id));
    found = it != d.trays.end();
    if (found) it->second.menu = menu;
  });
  return found;
}

std::optional<WindowId> active_window() {
  std::optional<WindowId> active;
  null::peek([&](const null::Desktop& d) { active = d.active; });
  return active;
}

void activate_window(WindowId window) {
  null::script([&](null::Desktop& d) {
    d.activated.push_back(window);
    // The call is logged and the window becomes the active one, so active_window reports it next.
    d.active = window;
  });
}

std::optional<FullScreenWindow> active_fullscreen_window() {
  std::optional<FullScreenWindow> full;
  null::peek([&](const null::Desktop& d) {
    // Reports need a display, an active window and the full-screen flag; the frame is always the
    // scripted fullscreen_frame, whichever window is active.
    if (d.display && d.active && d.active_fullscreen) full = FullScreenWindow{*d.active, d.fullscreen_frame};
  });
  return full;
}

bool active_window_fullscreen() { return active_fullscreen_window().has_value(); }

void play_theme_sound(std::string_view name) {
  null::script([&](null::Desktop& d) { d.sounds.emplace_back(name); });
}

}  // namespace platform
