#include "core/windows.h"

#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "core/state.h"

namespace {

constexpr int kIslandWidth = 480;
constexpr int kIslandHeight = 400;

}  // namespace

std::int32_t island_x(std::int32_t left, std::int32_t width, double scale) {
  double x = static_cast<double>(left) + std::trunc((width - kIslandWidth * scale) * 0.5);
  if (std::isnan(x)) return left;
  if (x > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (x < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

std::expected<platform::WindowId, std::string> create_island_window(platform::App* app) {
  platform::WindowSpec want;
  want.label = "island";
  want.title = "Quellstow";
  want.width = kIslandWidth;
  want.height = kIslandHeight;
  want.resizable = false;
  want.maximizable = false;
  want.visible = false;
  want.transparent = true;
  want.decorated = false;
  want.always_on_top = true;
  want.focusable = false;
  want.skip_taskbar = true;
  auto window = platform::create_window(app, want);
  if (!window) return window;
  if (auto monitor = platform::primary_monitor(app))
    (void)platform::move_window(app, "island", island_x(monitor->x, monitor->width, monitor->scale),
                                monitor->y);
  if (auto r = platform::set_input_region(app, "island", std::nullopt); !r)
    return std::unexpected(r.error());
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
  platform::WindowSpec want;
  want.label = "settings";
  want.title = "Quellstow settings";
  want.width = 720;
  want.height = 995;
  want.resizable = false;
  want.maximizable = false;
  want.centered = true;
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

bool inside_hit_box(platform::Point point, double x, double y, double w, double h, double scale) {
  if (w <= 0 || h <= 0 || scale <= 0) return false;
  double px = point.x / scale, py = point.y / scale;
  return px >= x && px < x + w && py >= y && py < y + h;
}

void run_island_pointer_loop(std::shared_ptr<SharedState> shared) {
  platform::App* app = shared->app;
  // The island's X window and scale, refreshed by the main thread twice a second (the
  // island may be re-created); this thread never waits for it.
  struct Island {
    std::atomic<platform::WindowId> id{0};
    std::atomic<double> scale{1.0};
    std::atomic<bool> asked{false};
  };
  auto island = std::make_shared<Island>();
  bool hovering = false;
  bool near = false;
  for (unsigned pass = 0;; ++pass) {
    // 16 ms while the pointer is over the island's window, 96 ms elsewhere: the pointer has
    // to cross the window before it reaches the box, and an idle desktop costs less.
    std::this_thread::sleep_for(std::chrono::milliseconds(near ? 16 : 96));
    if ((near ? pass % 30 : pass % 5) == 0 && !island->asked.exchange(true)) {
      bool posted = platform::run_on_main(app, [app, island] {
        island->id = platform::window_id(app, "island").value_or(0);
        if (auto m = platform::primary_monitor(app); m && m->scale > 0) island->scale = m->scale;
        island->asked = false;
      });
      if (!posted) island->asked = false;
    }
    platform::WindowId window = island->id.load();
    if (!window) continue;
    auto pointer = platform::pointer_in_window(window);
    if (!pointer) continue;
    double scale = island->scale.load();
    near = pointer->x >= 0 && pointer->y >= 0 && pointer->x < kIslandWidth * scale &&
           pointer->y < kIslandHeight * scale;
    Rect box = read_part(shared->hit_rect);
    bool inside = inside_hit_box(*pointer, box.x, box.y, box.w, box.h, scale);
    if (inside == hovering) continue;
    hovering = inside;
    std::optional<platform::InputBox> region;
    if (inside) region = platform::InputBox{box.x, box.y, box.w, box.h};
    platform::run_on_main(app, [app, region] { (void)platform::set_input_region(app, "island", region); });
    (void)platform::emit(app, "island", "hover", inside ? "true" : "false");
  }
}
