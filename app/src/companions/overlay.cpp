#include "companions/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "state/state.h"
#include "state/page_events.h"
#include "platform/desktop_windows.h"
#include "platform/threads.h"

namespace {

using Clock = Watchdog::Clock;
constexpr auto kTick = std::chrono::milliseconds(16);
constexpr std::uint64_t kTicksPerPass = 60;
constexpr auto kPassGap = kTick * kTicksPerPass;  // passes come at most this often
// A change seldom comes alone (a window maps, then is stacked and focused): one pass a burst.
constexpr auto kPassDelay = std::chrono::milliseconds(30);
constexpr auto kOnTopRest = std::chrono::seconds(30);
// After the pointer came by the page opens or closes its panel, which resizes the box in steps
// for a while without any event that would say so: the box is looked at every tick meanwhile.
constexpr auto kWatchBox = std::chrono::seconds(2);
// A new island's page reports its box once it has loaded, which can take a while on a busy
// machine: until it has (or this long), the box is looked at every tick too.
constexpr auto kAwaitPage = std::chrono::seconds(30);
// The page's panel closes 300 ms after the pointer left, and its box shrinks for half a second.
constexpr auto kStayTall = std::chrono::seconds(1);
// How often the pointer's monitor is looked at while the island follows it across monitors and
// no device moves it (a program's warp of the pointer moves no device).
constexpr auto kPointerLook = std::chrono::seconds(1);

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

bool same_rect(const Rect& a, const Rect& b) {
  return std::memcmp(&a.x, &b.x, sizeof a.x) == 0 && std::memcmp(&a.y, &b.y, sizeof a.y) == 0 &&
         std::memcmp(&a.w, &b.w, sizeof a.w) == 0 && std::memcmp(&a.h, &b.h, sizeof a.h) == 0;
}

void set_region(platform::App* app, std::optional<platform::InputBox> region) {
  on_main(app, [app, region] { (void)platform::set_input_region(app, "island", region); });
}

void hover_step(Watchdog& dog, SharedState& shared) {
  Rect box = read_part(shared.hit_rect);
  dog.box = box;
  if (auto seen = platform::pointer_over_window(dog.island)) {
    double scale = platform::window_scale(dog.app);
    double dx = static_cast<double>(seen->pointer.x) - seen->window.x;
    double dy = static_cast<double>(seen->pointer.y) - seen->window.y;
    set_hover(dog, pointer_in_box(dx / scale, dy / scale, box));
  }
  shape_to_box(dog, box);
  fit_window(dog, Clock::now());
}

bool on_monitor(platform::Point p, const platform::Monitor& m) {
  std::int64_t x = p.x, y = p.y;
  return x >= m.x && y >= m.y && x < static_cast<std::int64_t>(m.x) + m.width &&
         y < static_cast<std::int64_t>(m.y) + m.height;
}

bool overlaps(const platform::Area& area, const platform::Monitor& monitor) {
  auto end = [](int from, int size) { return static_cast<std::int64_t>(from) + size; };
  return area.x < end(monitor.x, monitor.width) && monitor.x < end(area.x, area.width) &&
         area.y < end(monitor.y, monitor.height) && monitor.y < end(area.y, area.height);
}

void set_height(platform::App* app, int height) {
  on_main(app, [app, height] { (void)platform::resize_window(app, "island", kIslandWidth, height); });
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

  bool made_now = false;
  if (dog.reopen_pending) {
    auto made = ask_main<std::expected<platform::WindowId, std::string>>(
        app, [&dog, exclude] { return dog.make_island(exclude); });
    if (!made || !*made) return false;  // tried again at the next pass
    dog.island = **made;
    dog.hovered = false;  // a new island starts click-through, collapsed
    dog.tall = false;
    dog.shaped_box.reset();
    dog.last_monitor.reset();
    dog.island_hidden = false;
    dog.reopen_pending = false;
    dog.kept_over.reset();
    dog.with_desktop = false;
    made_now = true;
  }

  // Full screen first: a full-screen window stands over the island by the window manager's
  // rules, and hiding the island is the answer to it, not reopening it. Without hiding, the
  // island is kept over it instead, so asks that come meanwhile are seen. Only a window on the
  // island's own monitor counts (any, before the island has one). While the desktop is shown
  // (the window manager hides every other window) the island stays with it, as a panel.
  auto full = platform::active_fullscreen_window();
  if (full && dog.last_monitor && !overlaps(full->frame, *dog.last_monitor)) full.reset();
  bool with_desktop = platform::desktop_shown();
  std::optional<platform::WindowId> keep_over;
  if (!hide_in_fullscreen && full && !with_desktop) keep_over = full->window;
  bool panel_now = false;
  if (keep_over != dog.kept_over || with_desktop != dog.with_desktop) {
    platform::keep_island_over(dog.island, keep_over, with_desktop);
    panel_now = with_desktop && !dog.with_desktop;
    dog.kept_over = keep_over;
    dog.with_desktop = with_desktop;
    dog.mapped_with_desktop = false;
  }
  bool hide = hide_in_fullscreen && full;
  if (hide && !dog.island_hidden) {
    on_main(app, [app] { (void)platform::hide_window(app, "island"); });
    set_hover(dog, false);
    dog.island_hidden = true;
  } else if (!hide && dog.island_hidden) {
    on_main(app, [app] { (void)platform::show_window(app, "island"); });
    dog.island_hidden = false;
    // Mapped again, the window is where the window manager places a new window: it is put
    // back at the top centre below.
    dog.last_monitor.reset();
  }
  if (!dog.island_hidden && !made_now) {
    bool hidden = platform::keep_island_shown(dog.island, dog.with_desktop);
    if (panel_now) {
      // The window manager takes the new type after this look: the next pass looks again.
      dog.pass_at = Clock::now() + kPassGap;
    } else if (hidden && !dog.mapped_with_desktop) {
      // Still hidden with the other windows (openbox reads a window's type only when it takes
      // the window on): withdrawn now and mapped again at the next pass, once the window
      // manager has let it go (a map at once would race its clearing of the window's state),
      // it is taken on as a panel, and placed again.
      on_main(app, [app] { (void)platform::hide_window(app, "island"); });
      set_hover(dog, false);
      dog.island_hidden = true;
      dog.mapped_with_desktop = true;
      dog.pass_at = Clock::now() + kPassGap;
    }
  }

  if (!made_now && !dog.island_hidden &&
      (!dog.last_destroy || Clock::now() - *dog.last_destroy >= kOnTopRest)) {
    if (check_island_on_top(app, dog.island, box)) {
      std::fprintf(stderr, "Another window is over the island; reopening it on top.\n");
      on_main(app, [app] { platform::destroy_window(app, "island"); });
      dog.last_destroy = Clock::now();
      dog.reopen_pending = true;
      return false;
    }
  }

  follow_cursor_monitor(dog, monitor);
  return true;
}

// The next pass: soon, but not sooner than a pass's gap after the last one.
void schedule_pass(Watchdog& dog, Clock::time_point now) {
  auto at = now + kPassDelay;
  if (dog.last_pass && *dog.last_pass + kPassGap > at) at = *dog.last_pass + kPassGap;
  if (!dog.pass_at || at < *dog.pass_at) dog.pass_at = at;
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

platform::Point island_place(const platform::Monitor& monitor, std::optional<int> width) {
  platform::Area area = monitor.work.value_or(
      platform::Area{monitor.x, monitor.y, monitor.width, monitor.height});
  double island = width ? double(*width) : kIslandWidth * monitor.scale;
  std::int64_t x = static_cast<std::int64_t>(area.x) + saturate((area.width - island) / 2);
  return {saturate(static_cast<double>(x)), area.y};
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
  for (const auto& m : monitors)
    if (on_monitor(*pointer, m)) return m;
  return std::nullopt;
}

std::optional<platform::Monitor> nearest_monitor(const std::vector<platform::Monitor>& monitors,
                                                platform::Point pointer) {
  std::optional<platform::Monitor> nearest;
  std::int64_t best = 0;
  for (const auto& m : monitors) {
    // The distance along each axis to the monitor's edge (0 within its span).
    auto gap = [](std::int64_t p, std::int64_t from, std::int64_t size) -> std::int64_t {
      if (p < from) return from - p;
      if (p >= from + size) return p - (from + size) + 1;
      return 0;
    };
    std::int64_t dx = gap(pointer.x, m.x, m.width), dy = gap(pointer.y, m.y, m.height);
    std::int64_t d = dx * dx + dy * dy;
    if (!nearest || d < best) nearest = m, best = d;
  }
  return nearest;
}

bool same_monitor(const platform::Monitor& a, const platform::Monitor& b) {
  auto same_area = [](const std::optional<platform::Area>& p, const std::optional<platform::Area>& q) {
    if (!p || !q) return !p && !q;
    return p->x == q->x && p->y == q->y && p->width == q->width && p->height == q->height;
  };
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0 && same_area(a.work, b.work);
}

std::optional<platform::InputBox> input_box(const Rect& box) {
  double left = std::floor(box.x), top = std::floor(box.y);
  double right = std::ceil(box.x + box.w), bottom = std::ceil(box.y + box.h);
  left = std::clamp(left, 0.0, double(kIslandWidth));
  right = std::clamp(right, 0.0, double(kIslandWidth));
  top = std::clamp(top, 0.0, double(kIslandHeight));
  bottom = std::clamp(bottom, 0.0, double(kIslandHeight));
  // NaN fails these tests too.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return platform::InputBox{left, top, right - left, bottom - top};
}

bool fits_strip(const Rect& box) {
  if (!(box.w > 0) || !(box.h > 0)) return true;  // nothing drawn (NaN neither)
  return box.y >= 0 && box.y + box.h <= kIslandCollapsedHeight - kIslandShadowReach;
}

void fit_window(Watchdog& dog, Clock::time_point now) {
  bool tall = dog.hovered || !fits_strip(dog.box) || now < dog.tall_until;
  if (tall == dog.tall) return;
  dog.tall = tall;
  set_height(dog.app, tall ? kIslandHeight : kIslandCollapsedHeight);
}

void set_hover(Watchdog& dog, bool value) {
  if (value == dog.hovered) return;
  dog.hovered = value;
  // Over the box the whole window takes the pointer, so a panel that opens meanwhile does
  // too; elsewhere only the box does.
  if (value) {
    // Tall before the page hears it: its panel opens into the room that is there.
    fit_window(dog, Clock::now());
    dog.shaped_box.reset();
    set_region(dog.app, platform::InputBox{0, 0, kIslandWidth, kIslandHeight});
  } else {
    dog.shaped_box = dog.box;
    set_region(dog.app, input_box(dog.box));
    dog.tall_until = Clock::now() + kStayTall;
  }
  (void)emit_page_event(dog.app, PageEvent::Hover, write_hover_json(value));
}

void set_screen_blanked(Watchdog& dog, bool blanked) {
  if (blanked == dog.screen_blanked) return;
  dog.screen_blanked = blanked;
  (void)emit_page_event(dog.app, PageEvent::Seen, write_seen_json(!blanked));
}

void shape_to_box(Watchdog& dog, const Rect& box) {
  dog.box = box;
  if (dog.hovered || (dog.shaped_box && same_rect(*dog.shaped_box, box))) return;
  dog.shaped_box = box;
  set_region(dog.app, input_box(box));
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
  dog.watch_pointer = choice == MonitorChoice::Cursor && monitors && monitors->size() > 1;
  std::optional<platform::Monitor> monitor;
  if (monitors) monitor = choose_monitor(*monitors, choice, pointer);
  if (!monitor && pointer && monitors) {
    // The pointer on no monitor (a screen larger than its monitors): the island stays on its
    // monitor while that is there; one whose monitor went goes to the one nearest the pointer.
    auto own = std::find_if(monitors->begin(), monitors->end(), [&](const platform::Monitor& m) {
      const auto& last = dog.last_monitor;
      return last && m.x == last->x && m.y == last->y && m.width == last->width && m.height == last->height;
    });
    monitor = own != monitors->end() ? std::optional(*own) : nearest_monitor(*monitors, *pointer);
  }
  if (!monitor) {
    dog.last_monitor.reset();
    return;
  }
  if (dog.last_monitor && same_monitor(*dog.last_monitor, *monitor)) return;
  platform::App* app = dog.app;
  auto at = island_place(*monitor, platform::window_width(dog.island));
  on_main(app, [app, at] { (void)platform::move_window(app, "island", at.x, at.y); });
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

void watchdog_wake(Watchdog& dog, SharedState& shared, const platform::DesktopChanges& changes,
                   Clock::time_point now) {
  if (changes.blanked) set_screen_blanked(dog, *changes.blanked);
  // Settings and the page's box change without an event of their own; what changes them
  // follows the user's input, so input brings a pass too.
  if (changes.input || changes.island || changes.windows || changes.monitors || changes.woken)
    schedule_pass(dog, now);
  // A device's move says where the pointer is: the pass it brings looks at the pointer, and
  // the clock's look waits a second again.
  if (changes.input) dog.pointer_look_at = now + kPointerLook;
  if (dog.watch_pointer && now >= dog.pointer_look_at) {
    dog.pointer_look_at = now + kPointerLook;
    auto pointer = platform::pointer_position();
    if (!dog.last_monitor || (pointer && !on_monitor(*pointer, *dog.last_monitor))) schedule_pass(dog, now);
  }
  if (dog.look_again_at && now >= *dog.look_again_at) {
    dog.look_again_at.reset();  // the rest after a destroy is over: is the island still covered?
    schedule_pass(dog, now);
  }
  bool hovered = dog.hovered;
  if (dog.pass_at && now >= *dog.pass_at) {
    dog.pass_at.reset();
    dog.last_pass = now;
    bool rebuilding = dog.reopen_pending;
    bool go_on = watchdog_pass(dog, shared);
    if (dog.reopen_pending) {
      dog.pass_at = now + kPassGap;  // the next pass builds the island (again)
      return;
    }
    if (rebuilding) {
      // The new island takes the pointer under the box as the old one did (it was built
      // click-through all over), and its page reports the box again.
      shape_to_box(dog, read_part(shared.hit_rect));
      dog.watch_box_until = now + kAwaitPage;
      dog.awaiting_page = true;
      if (dog.screen_blanked)  // the new page starts seen
        (void)emit_page_event(dog.app, PageEvent::Seen, write_seen_json(false));
      if (dog.last_destroy) dog.look_again_at = *dog.last_destroy + kOnTopRest;
    }
    if (!go_on) return;
  }
  if (dog.island_hidden || dog.reopen_pending) return;
  // The pointer: when it came by the island, or the box changed under it. A new box may also
  // overlap a window it didn't before. While the whole window takes the pointer, any move or
  // press of a device is looked at too: the window's own motion reaches this connection only
  // while no other client holds the pointer (the window manager's click-to-focus grab, a
  // menu's), and a pointer that left unseen would keep the panel open over what is below.
  bool box_changed = !same_rect(read_part(shared.hit_rect), dog.box);
  if (box_changed) schedule_pass(dog, now);
  if (changes.island || box_changed || (changes.input && dog.hovered)) hover_step(dog, shared);
  if (box_changed) dog.awaiting_page = false;  // it has reported
  if (changes.island || box_changed || dog.hovered != hovered) {
    auto until = now + kWatchBox;
    if (!dog.awaiting_page || until > dog.watch_box_until) dog.watch_box_until = until;
  }
  fit_window(dog, now);
}

std::optional<Clock::time_point> next_wake(const Watchdog& dog, Clock::time_point now) {
  std::optional<Clock::time_point> at;
  auto take = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (dog.pass_at) take(*dog.pass_at);
  if (dog.look_again_at) take(*dog.look_again_at);
  if (dog.watch_pointer) take(dog.pointer_look_at);
  if (dog.tall && !dog.hovered && now < dog.tall_until) take(dog.tall_until);
  if (!dog.island_hidden && !dog.reopen_pending && now < dog.watch_box_until) take(now + kTick);
  return at;
}

namespace {

[[noreturn]] void run_on_clock(Watchdog& dog, SharedState& shared) {
  while (true) {
    std::this_thread::sleep_for(kTick);
    watchdog_tick(dog, shared, 1);
  }
}

}  // namespace

void run_overlay_watchdog(platform::App* app, platform::WindowId island,
                          std::shared_ptr<SharedState> shared, IslandMaker make_island) {
  platform::name_this_thread("island-watchdog");
  Watchdog dog;
  dog.app = app;
  dog.island = island;
  dog.make_island = std::move(make_island);
  auto watch = platform::open_desktop_watch();
  if (!watch) run_on_clock(dog, *shared);  // no events to wait for: look every tick
  // The page's box and the settings have no X event: their changes signal this.
  platform::Wakeup* wakeup = platform::make_wakeup().value_or(nullptr);
  shared->island_wakeup.store(wakeup);
  platform::WindowId watched = island;
  platform::watch_island(*watch, watched);
  dog.pass_at = Clock::now() + kTick;  // the first pass, as on the clock
  dog.watch_box_until = Clock::now() + kAwaitPage;
  dog.awaiting_page = true;
  while (true) {
    auto now = Clock::now();
    int timeout = -1;
    if (auto next = next_wake(dog, now)) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
    }
    auto changes = platform::wait_for_desktop(*watch, timeout, wakeup);
    if (changes.closed) run_on_clock(dog, *shared);
    watchdog_wake(dog, *shared, changes, Clock::now());
    if (dog.island != watched && !dog.reopen_pending) {
      watched = dog.island;
      platform::watch_island(*watch, watched);
    }
    // A moving mouse reports hundreds of times a second: what it says is taken a tick at a
    // time, as the clock did.
    if (changes.input) std::this_thread::sleep_for(kTick);
  }
}
