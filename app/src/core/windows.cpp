#include "core/windows.h"

#include <cstdio>

#include "companions/overlay.h"
#include "state/state.h"
#include "platform/desktop_watch.h"
#include "platform/desktop_windows.h"

namespace {

platform::WindowPlan island_plan() {
  platform::WindowPlan want;
  want.label = "island";
  want.title = "Quellstow";
  want.width = kIslandWidth;
  want.height = kIslandCollapsedHeight;  // the watchdog makes it tall for the panel
  want.resizable = false;
  want.maximizable = false;
  want.visible = false;
  want.transparent = true;
  want.decorated = false;
  want.always_on_top = true;
  want.focusable = false;
  want.skip_taskbar = true;
  want.all_workspaces = true;  // asks on any workspace are seen
  return want;
}

}  // namespace

void preload_island_page(platform::App* app) { platform::preload_window_page(app, island_plan()); }

std::expected<platform::WindowId, std::string> create_island_window(platform::App* app) {
  auto window = platform::create_window(app, island_plan());
  if (!window) return window;
  // Below the panels at the top of the primary monitor; the watchdog follows them from here.
  std::optional<platform::Monitor> monitor;
  if (auto monitors = platform::list_monitors(app))
    monitor = choose_monitor(*monitors, MonitorChoice::Primary, std::nullopt);
  if (!monitor) monitor = platform::primary_monitor(app);
  if (monitor) {
    auto at = island_place(*monitor, std::nullopt);
    (void)platform::move_window(app, "island", at.x, at.y);
  }
  if (auto r = platform::set_input_region(app, "island", std::nullopt); !r)
    return std::unexpected(r.error());
  // Its size held by the window's hints from the start, as the watchdog's resizes hold it, not
  // by its page's height.
  (void)platform::resize_window(app, "island", kIslandWidth, kIslandCollapsedHeight);
  if (auto r = platform::show_window(app, "island"); !r) return std::unexpected(r.error());
  return window;
}

void set_capture_excluded(platform::App*, bool on) {
  if (on)
    std::fprintf(stderr, "Couldn't change screen capture for the island: screen-capture "
                         "exclusion isn't available on this system\n");
}

void open_settings_window(platform::App* app) {
  if (platform::present_window(app, "settings")) return;
  // Built on the main thread, where every GTK window lives; the caller is there already.
  platform::WindowPlan want;
  want.label = "settings";
  want.title = "Quellstow settings";
  want.width = 720;
  want.height = 995;
  want.resizable = false;
  want.maximizable = false;
  want.centered = true;
  // The island stays on top: the window opens below its strip, so its title bar is never under it.
  if (auto island = platform::window_id(app, "island"))
    if (auto seen = platform::pointer_over_window(*island)) {
      double scale = platform::window_scale(app);
      int width = platform::window_width(*island).value_or(saturate(kIslandWidth * scale));
      want.keep_clear = platform::Area{seen->window.x, seen->window.y, width,
                                       saturate(kIslandStripHeight * scale)};
    }
  (void)platform::create_window(app, want);
}

std::optional<platform::WindowId> typing_handover(bool on, bool give_back,
                                                  std::optional<platform::WindowId> active,
                                                  platform::WindowId island,
                                                  std::optional<platform::WindowId>& remembered) {
  bool island_has_focus = island != 0 && active == island;
  if (on) {
    if (!island_has_focus) remembered = active;
    return std::nullopt;
  }
  if (!give_back) return std::nullopt;
  auto back = std::exchange(remembered, std::nullopt);
  if (back && island_has_focus) return back;
  return std::nullopt;
}

void set_typing(platform::App* app, PreviousForeground& before, bool on, bool give_back) {
  auto active = platform::active_window();
  auto island = platform::window_id(app, "island");
  if (!island) return;
  platform::set_focusable(app, "island", on);
  std::optional<platform::WindowId> back;
  {
    std::lock_guard guard(before.lock);
    back = typing_handover(on, give_back, active, *island, before.window);
  }
  if (on) platform::focus_window(app, "island");
  if (back) platform::activate_window(*back);
}
