#include "companions/overlay.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "core/state.h"

namespace {

constexpr auto kTick = std::chrono::milliseconds(16);
constexpr std::uint64_t kTicksPerPass = 60;
// Away from the island's window the pointer has that far to go before it reaches the box,
// so the watchdog looks every sixth tick only: an idle desktop costs a sixth.
constexpr std::uint64_t kTicksWhenAway = 6;
constexpr double kNearMargin = 64;  // physical pixels around the window that count as near
constexpr auto kOnTopRest = std::chrono::seconds(30);

// Runs `fn` on the main thread and waits for its answer; none when it can't be posted or
// the loop dropped it.
template <class T>
std::optional<T> ask_main(platform::App* app, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  if (!platform::run_on_main(app, [promise, fn = std::move(fn)] { promise->set_value(fn()); }))
    return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void on_main(platform::App* app, std::function<void()> fn) {
  (void)platform::run_on_main(app, std::move(fn));  // a failure is ignored
}

void hover_step(Watchdog& dog, SharedState& shared) {
  auto seen = platform::pointer_over_window(dog.island);
  if (!seen) return;
  double scale = platform::window_scale(dog.app);
  Rect box = read_part(shared.hit_rect);
  double dx = static_cast<double>(seen->pointer.x) - seen->window.x;
  double dy = static_cast<double>(seen->pointer.y) - seen->window.y;
  dog.pointer_near = dx >= -kNearMargin && dy >= -kNearMargin &&
                     dx < kIslandWidth * scale + kNearMargin && dy < kIslandHeight * scale + kNearMargin;
  set_hover(dog, pointer_in_box(dx / scale, dy / scale, box));
}

// About once a second. False when the tick ends here.
bool watchdog_pass(Watchdog& dog, SharedState& shared) {
  bool hide_in_fullscreen = false, exclude = false;
  MonitorChoice monitor = MonitorChoice::Primary;
  {
    std::lock_guard guard(shared.config.lock);
    hide_in_fullscreen = shared.config.value.hide_in_fullscreen;
    monitor = shared.config.value.monitor;
    exclude = shared.config.value.exclude_from_capture;
  }
  Rect box = read_part(shared.hit_rect);
  platform::App* app = dog.app;

  if (dog.reopen_pending) {
    auto made = ask_main<std::expected<platform::WindowId, std::string>>(
        app, [&dog, exclude] { return dog.make_island(exclude); });
    if (!made || !*made) return false;  // tried again at the next pass
    dog.island = **made;
    dog.hovered = false;  // a new island starts click-through
    dog.last_monitor.reset();
    dog.island_hidden = false;
    dog.reopen_pending = false;
  } else if (!dog.island_hidden &&
             (!dog.last_destroy || std::chrono::steady_clock::now() - *dog.last_destroy >= kOnTopRest)) {
    if (check_island_on_top(app, dog.island, box)) {
      std::fprintf(stderr, "Another window is over the island; reopening it on top.\n");
      on_main(app, [app] { platform::destroy_window(app, "island"); });
      dog.last_destroy = std::chrono::steady_clock::now();
      dog.reopen_pending = true;
      return false;
    }
  }

  if (hide_in_fullscreen) {
    bool fullscreen = platform::active_window_fullscreen();
    if (fullscreen && !dog.island_hidden) {
      on_main(app, [app] { (void)platform::hide_window(app, "island"); });
      set_hover(dog, false);
      dog.island_hidden = true;
    } else if (!fullscreen && dog.island_hidden) {
      on_main(app, [app] { (void)platform::show_window(app, "island"); });
      dog.island_hidden = false;
    }
  } else if (dog.island_hidden) {
    on_main(app, [app] { (void)platform::show_window(app, "island"); });
    dog.island_hidden = false;
  }

  follow_cursor_monitor(dog, monitor);
  return true;
}

}  // namespace

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  double cut = std::trunc(value);
  if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (cut <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(cut);
}

std::int32_t island_x(std::int32_t left, std::int32_t width, double scale) {
  std::int64_t x = static_cast<std::int64_t>(left) + saturate((width - kIslandWidth * scale) / 2);
  return saturate(static_cast<double>(x));
}

bool pointer_in_box(double px, double py, const Rect& box) {
  return px >= box.x && py >= box.y && px < box.x + box.w && py < box.y + box.h;
}

platform::ScreenBox island_box(platform::Point outer, double scale, const Rect& box) {
  platform::ScreenBox out;
  out.left = static_cast<std::int64_t>(outer.x) + saturate(box.x * scale);
  out.top = static_cast<std::int64_t>(outer.y) + saturate(box.y * scale);
  out.right = out.left + saturate(box.w * scale);
  out.bottom = out.top + saturate(box.h * scale);
  return out;
}

std::optional<platform::Monitor> choose_monitor(const std::vector<platform::Monitor>& monitors,
                                                MonitorChoice choice,
                                                std::optional<platform::Point> pointer) {
  if (choice == MonitorChoice::Primary) {
    for (const auto& m : monitors)
      if (m.primary) return m;
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
  }
  if (!pointer) return std::nullopt;
  for (const auto& m : monitors) {
    std::int64_t x = pointer->x, y = pointer->y;
    if (x >= m.x && y >= m.y && x < static_cast<std::int64_t>(m.x) + m.width &&
        y < static_cast<std::int64_t>(m.y) + m.height)
      return m;
  }
  return std::nullopt;
}

bool same_monitor(const platform::Monitor& a, const platform::Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0;
}

void set_hover(Watchdog& dog, bool value) {
  if (value == dog.hovered) return;
  dog.hovered = value;
  platform::App* app = dog.app;
  // Over the box the whole window takes the pointer, so a panel that opens meanwhile does
  // too; elsewhere the pointer passes through.
  std::optional<platform::InputBox> region;
  if (value) region = platform::InputBox{0, 0, kIslandWidth, kIslandHeight};
  on_main(app, [app, region] { (void)platform::set_input_region(app, "island", region); });
  (void)platform::emit(app, "island", "hover", value ? "true" : "false");
}

bool check_island_on_top(platform::App* app, platform::WindowId island, const Rect& box) {
  auto seen = platform::pointer_over_window(island);  // the island's place, in one round trip
  if (!seen) return false;
  double scale = platform::window_scale(app);
  return platform::window_covered(island, island_box(seen->window, scale, box));
}

void follow_cursor_monitor(Watchdog& dog, MonitorChoice choice) {
  std::optional<platform::Point> pointer;
  if (choice == MonitorChoice::Cursor) {
    pointer = platform::pointer_position();
    if (!pointer) {
      dog.last_monitor.reset();
      return;
    }
  }
  auto monitors = platform::list_monitors(dog.app);
  std::optional<platform::Monitor> monitor;
  if (monitors) monitor = choose_monitor(*monitors, choice, pointer);
  if (!monitor) {
    dog.last_monitor.reset();
    return;
  }
  if (dog.last_monitor && same_monitor(*dog.last_monitor, *monitor)) return;
  platform::App* app = dog.app;
  int x = island_x(monitor->x, monitor->width, monitor->scale), y = monitor->y;
  on_main(app, [app, x, y] { (void)platform::move_window(app, "island", x, y); });
  dog.last_monitor = monitor;
}

void watchdog_tick(Watchdog& dog, SharedState& shared, std::uint64_t ticks) {
  std::uint64_t n = dog.ticks;
  dog.ticks += ticks;
  // The pass comes when one of these ticks is a multiple of 60.
  bool pass = ticks > 0 && (n % kTicksPerPass == 0 || n / kTicksPerPass != (n + ticks - 1) / kTicksPerPass);
  if (pass && !watchdog_pass(dog, shared)) return;
  if (!dog.island_hidden && !dog.reopen_pending) hover_step(dog, shared);
}

std::uint64_t next_ticks(const Watchdog& dog) {
  bool tracking = !dog.island_hidden && !dog.reopen_pending;
  return tracking && (dog.pointer_near || dog.hovered) ? 1 : kTicksWhenAway;
}

void run_overlay_watchdog(platform::App* app, platform::WindowId island,
                          std::shared_ptr<SharedState> shared, IslandMaker make_island) {
  Watchdog dog;
  dog.app = app;
  dog.island = island;
  dog.make_island = std::move(make_island);
  while (true) {
    std::uint64_t ticks = next_ticks(dog);
    std::this_thread::sleep_for(kTick * ticks);
    watchdog_tick(dog, *shared, ticks);
  }
}
