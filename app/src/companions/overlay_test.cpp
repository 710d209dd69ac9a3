#include "companions/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/state.h"
#include "platform/null/recording.h"
#include "platform/null/script.h"

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
}  // namespace

TEST(IslandWatchdog, SaturatingConversion) {
  struct Case {
    double in;
    std::int32_t out;
  } cases[] = {
      {0.0, 0},     {2.9, 2},      {-2.9, -2},   {kNaN, 0},
      {1e300, kMax}, {-1e300, kMin}, {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {2147483647.5, kMax}, {-2147483648.9, kMin},
  };
  for (auto c : cases) EXPECT_EQ(saturate(c.in), c.out) << c.in;
}

TEST(IslandWatchdog, PlacesTheIslandAtTheTopCentre) {
  struct Case {
    std::int32_t left, width;
    double scale;
    std::int32_t x;
  } cases[] = {
      {0, 2560, 1.25, 980},
      {0, 1366, 1.0, 443},
      {-1920, 1920, 1.5, -1320},
      {0, 1920, 1.0, 720},
      {0, 1365, 1.0, 442},   // 442.5 cut
      {0, 1281, 2.75, -19},  // wider than the monitor: -19.5 cut toward zero
      {kMax, kMax, 1.0, kMax},
      {kMin, 0, 1.0, kMin},
      {100, 1920, kNaN, 100},
  };
  for (auto c : cases)
    EXPECT_EQ(island_place(platform::Monitor{c.left, 0, c.width, 1080, c.scale}, std::nullopt).x, c.x)
        << c.width << "@" << c.scale;
}

// Below the panels at the monitor's top, centred in what they leave; the island's own width
// when known, else the window's size at the monitor's scale.
TEST(IslandWatchdog, PlacesTheIslandAtTheTopCentreOfTheWorkArea) {
  struct Case {
    const char* what;
    platform::Monitor monitor;
    std::optional<int> width;
    int x, y;
  } cases[] = {
      {"no panel", {0, 0, 1920, 1080, 1.0, true}, std::nullopt, 720, 0},
      {"a 28 px top panel", {0, 0, 1920, 1080, 1.0, true, platform::Area{0, 28, 1920, 1052}}, std::nullopt,
       720, 28},
      {"a left panel as well", {0, 0, 1920, 1080, 1.0, true, platform::Area{64, 48, 1856, 1032}}, std::nullopt,
       752, 48},
      {"a second monitor at scale 2", {1920, 0, 2560, 1440, 2.0, false, platform::Area{1920, 56, 2560, 1384}},
       std::nullopt, 1920 + 800, 56},
      {"a narrower island window", {0, 0, 1920, 1080, 1.0, true, platform::Area{0, 28, 1920, 1052}}, 300, 810,
       28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto at = island_place(c.monitor, c.width);
    EXPECT_EQ(at.x, c.x);
    EXPECT_EQ(at.y, c.y);
  }
}

TEST(IslandWatchdog, PointerInsideTheBoxCountsItsLeftAndTopEdges) {
  Rect box{180, 0, 120, 28};
  struct Case {
    double x, y;
    bool inside;
  } cases[] = {
      {180, 0, true},       // top-left corner
      {299.99, 27.99, true},
      {300, 10, false},     // right edge
      {200, 28, false},     // bottom edge
      {179.99, 10, false},
      {kNaN, 10, false},
      {200, kNaN, false},
  };
  for (auto c : cases) EXPECT_EQ(pointer_in_box(c.x, c.y, box), c.inside) << c.x << "," << c.y;
  // Nothing reported yet: nothing is inside, not even the origin.
  EXPECT_FALSE(pointer_in_box(0, 0, Rect{}));
  EXPECT_FALSE(pointer_in_box(1, 1, Rect{kNaN, 0, 10, 10}));
}

TEST(IslandWatchdog, BoxOnTheScreen) {
  auto b = island_box({720, 0}, 1.5, Rect{180.9, 10.5, 120, 28.9});
  EXPECT_EQ(b.left, 720 + 271);  // 271.35 cut
  EXPECT_EQ(b.top, 15);
  EXPECT_EQ(b.right, b.left + 180);
  EXPECT_EQ(b.bottom, b.top + 43);  // 43.35 cut
  // Before the page reports its box, the box shrinks to the window's corner.
  auto corner = island_box({720, 0}, 1.0, Rect{});
  EXPECT_EQ(corner.left, corner.right);
  EXPECT_EQ(corner.top, corner.bottom);
  EXPECT_EQ(corner.left, 720);
  // NaN and huge values stay within range.
  auto odd = island_box({kMax, 0}, 1.0, Rect{kNaN, 1e300, 1e300, kNaN});
  EXPECT_EQ(odd.left, kMax);
  EXPECT_EQ(odd.top, kMax);
  EXPECT_EQ(odd.right, static_cast<std::int64_t>(kMax) + kMax);
  EXPECT_EQ(odd.bottom, kMax);
}

TEST(IslandWatchdog, ChoosesTheMonitor) {
  platform::Monitor left{0, 0, 1920, 1080, 1.0, false};
  platform::Monitor right{1920, -200, 2560, 1440, 1.25, true};
  std::vector<platform::Monitor> both{left, right};
  auto primary = choose_monitor(both, MonitorChoice::Primary, std::nullopt);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->x, 1920);
  // No monitor marked primary: the first one.
  right.primary = false;
  primary = choose_monitor({left, right}, MonitorChoice::Primary, std::nullopt);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->x, 0);
  EXPECT_FALSE(choose_monitor({}, MonitorChoice::Primary, std::nullopt));

  struct Case {
    int x, y;
    std::optional<int> monitor_x;
  } cases[] = {
      {0, 0, 0},          {1919, 1079, 0},        {1920, 0, 1920}, {1920, -200, 1920},
      {100, 1080, std::nullopt},  // below the left one
      {4480, 0, std::nullopt},    // right of everything
      {1920, -201, std::nullopt},
  };
  for (auto c : cases) {
    auto m = choose_monitor(both, MonitorChoice::Cursor, platform::Point{c.x, c.y});
    EXPECT_EQ(m ? std::optional<int>(m->x) : std::nullopt, c.monitor_x) << c.x << "," << c.y;
  }
  EXPECT_FALSE(choose_monitor(both, MonitorChoice::Cursor, std::nullopt));

  // The nearest to a pointer on no monitor: by the distance to its edges.
  struct Near {
    int x, y, monitor_x;
  } near[] = {
      {100, 1200, 0},      // below the left one
      {4600, 0, 1920},     // right of everything
      {1900, 1300, 1920},  // 221 px below the left one, 20 px left of the right one and 61 below it
      {1950, -300, 1920},  // above the right one
  };
  for (auto c : near) {
    auto m = nearest_monitor(both, platform::Point{c.x, c.y});
    EXPECT_EQ(m ? m->x : -1, c.monitor_x) << c.x << "," << c.y;
  }
  EXPECT_FALSE(nearest_monitor({}, platform::Point{0, 0}));
}

// "Follow the cursor" with the pointer on no monitor (a screen larger than its monitors): the
// island stays on its monitor while that is there; one whose monitor went goes to the monitor
// nearest the pointer.
TEST(IslandWatchdog, AnIslandWhoseMonitorWentGoesToTheNearestOne) {
  platform::null::FreshDesktop fresh;
  platform::Monitor left{0, 0, 960, 1080, 1.0, true}, right{960, 0, 960, 1080, 1.0, false};
  platform::null::script([&](auto& d) {
    d.monitors = std::vector{left, right};
    d.pointer = platform::Point{1400, 700};
  });
  Watchdog dog;
  dog.app = platform::make_recording_app();
  dog.island = 7;
  auto on = [&] { return dog.last_monitor ? dog.last_monitor->x : -1; };
  follow_cursor_monitor(dog, MonitorChoice::Cursor);
  EXPECT_EQ(on(), 960);
  platform::null::script([&](auto& d) { d.pointer = platform::Point{1400, 1500}; });  // below both
  follow_cursor_monitor(dog, MonitorChoice::Cursor);
  EXPECT_EQ(on(), 960) << "its monitor is there";
  platform::null::script([&](auto& d) {
    d.monitors = std::vector{left};
    d.pointer = platform::Point{1400, 700};
  });
  follow_cursor_monitor(dog, MonitorChoice::Cursor);
  EXPECT_EQ(on(), 0) << "its monitor went";
  platform::null::script([&](auto& d) { d.pointer = platform::Point{1800, 100}; });
  follow_cursor_monitor(dog, MonitorChoice::Cursor);
  EXPECT_EQ(on(), 0);
  platform::null::script([&](auto& d) { d.monitors = std::vector{left, right}; });
  follow_cursor_monitor(dog, MonitorChoice::Cursor);
  EXPECT_EQ(on(), 960) << "the pointer's monitor is back";
}

TEST(IslandWatchdog, MonitorsDifferInPlaceSizeOrScaleBits) {
  platform::Monitor a{0, 0, 1920, 1080, 1.0, true};
  platform::Monitor b = a;
  b.primary = false;  // the primary mark alone doesn't move the island
  EXPECT_TRUE(same_monitor(a, b));
  b = a, b.width = 2560;
  EXPECT_FALSE(same_monitor(a, b));
  b = a, b.y = 1;
  EXPECT_FALSE(same_monitor(a, b));
  b = a, b.scale = std::nextafter(1.0, 2.0);
  EXPECT_FALSE(same_monitor(a, b));
  a.scale = 0.0, b = a, b.scale = -0.0;
  EXPECT_FALSE(same_monitor(a, b));
  a.scale = kNaN, b = a;
  EXPECT_TRUE(same_monitor(a, b));
  // A panel that comes, changes or goes moves the island too.
  a.scale = 1.0, b = a, b.work = platform::Area{0, 28, 1920, 1052};
  EXPECT_FALSE(same_monitor(a, b));
  a.work = platform::Area{0, 48, 1920, 1032};
  EXPECT_FALSE(same_monitor(a, b));
  a.work = b.work;
  EXPECT_TRUE(same_monitor(a, b));
}

// With hide_in_fullscreen off the island is kept over the active full-screen window (window
// managers stack that above "always on top" ones), and let go when it is no longer full screen,
// is on another monitor than the island, or the setting hides the island instead; while the
// desktop is shown the island is a panel instead.
TEST(IslandWatchdog, KeepsTheIslandOverAFullScreenWindowUnlessItHides) {
  platform::null::FreshDesktop fresh;
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.hide_in_fullscreen = false;
  Watchdog dog;
  dog.app = shared->app;
  dog.island = 7;
  auto kept = [] { return platform::null::snapshot().island_over; };
  using Over = std::map<platform::WindowId, platform::WindowId>;
  platform::null::script([](auto& d) { d.active = 5, d.active_fullscreen = true; });
  watchdog_tick(dog, *shared, 1);
  EXPECT_EQ(kept(), (Over{{7, 5}}));
  EXPECT_FALSE(dog.island_hidden);
  platform::null::script([](auto& d) { d.active = 6; });  // another full-screen window
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), (Over{{7, 6}}));
  platform::null::script([](auto& d) { d.active_fullscreen = false; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), Over{});
  platform::null::script([](auto& d) { d.active_fullscreen = true; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), (Over{{7, 6}}));
  // The desktop shown: a panel meanwhile, over nothing; then over the window again.
  auto panel = [] { return platform::null::snapshot().island_with_desktop; };
  platform::null::script([](auto& d) { d.desktop_shown = true; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), Over{});
  EXPECT_EQ(panel(), std::set<platform::WindowId>{7});
  platform::null::script([](auto& d) { d.desktop_shown = false; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), (Over{{7, 6}}));
  EXPECT_TRUE(panel().empty());
  // Full screen on the other monitor: neither kept over nor hidden for.
  platform::null::script([](auto& d) { d.fullscreen_frame = platform::Area{1920, 0, 1920, 1080}; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), Over{});
  shared->config.value.hide_in_fullscreen = true;
  watchdog_tick(dog, *shared, 60);
  EXPECT_FALSE(dog.island_hidden);
  platform::null::script([](auto& d) { d.fullscreen_frame = platform::Area{0, 0, 1920, 1080}; });
  watchdog_tick(dog, *shared, 60);
  EXPECT_EQ(kept(), Over{});
  EXPECT_TRUE(dog.island_hidden);
}

// Hover on a window-less application: events and the input region follow each change only.
TEST(IslandWatchdog, HoverSendsOneEventPerChange) {
  Watchdog dog;
  dog.app = platform::make_recording_app();
  set_hover(dog, false);
  set_hover(dog, true);
  set_hover(dog, true);
  set_hover(dog, false);
  auto sent = platform::take_emitted(dog.app);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].label, "island");
  EXPECT_EQ(sent[0].event, "hover");
  EXPECT_EQ(sent[0].payload, "true");
  EXPECT_EQ(sent[1].payload, "false");
  EXPECT_FALSE(dog.hovered);
}

// The pass comes on the first tick and then on every 60th, whatever the step; a failed
// re-creation is tried again at each pass, and a successful one starts a fresh island.
TEST(IslandWatchdog, RebuildsTheIslandAtEachPassUntilItStands) {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  shared->config.value.exclude_from_capture = true;
  shared->config.value.hide_in_fullscreen = false;
  Watchdog dog;
  dog.app = shared->app;
  dog.island = 7;
  dog.reopen_pending = true;
  dog.hovered = true;
  dog.last_monitor = platform::Monitor{};
  std::vector<bool> asked;  // the exclusion flag of every attempt
  bool works = false;
  dog.make_island = [&](bool exclude) -> std::expected<platform::WindowId, std::string> {
    asked.push_back(exclude);
    if (!works) return std::unexpected("no");
    return 8;
  };
  for (int step = 0; step < 20; ++step) watchdog_tick(dog, *shared, 6);  // ticks 0 to 119
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
  EXPECT_TRUE(dog.reopen_pending);
  EXPECT_EQ(dog.island, 7u);

  for (int step = 0; step < 59; ++step) watchdog_tick(dog, *shared, 1);  // ticks 120 to 178
  EXPECT_EQ(asked.size(), 3u);
  works = true;
  watchdog_tick(dog, *shared, 1);  // 179
  EXPECT_EQ(asked.size(), 3u);
  watchdog_tick(dog, *shared, 7);  // 180 to 186
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_FALSE(dog.reopen_pending);
  EXPECT_EQ(dog.island, 8u);
  EXPECT_FALSE(dog.hovered) << "a new island starts click-through";
  // No hover event for the island that went away, nor for the new one.
  for (auto& e : platform::take_emitted(shared->app)) EXPECT_NE(e.event, "hover");
}

TEST(IslandWatchdog, InputShapeCoversTheBoxInWholePixelsWithinTheWindow) {
  struct Case {
    Rect box;
    std::optional<platform::InputBox> shape;
  } cases[] = {
      {{180, 0, 120, 28}, platform::InputBox{180, 0, 120, 28}},
      {{180.5, 0.25, 119.2, 27.5}, platform::InputBox{180, 0, 120, 28}},  // rounded outward
      {{-10, -5, 500, 900}, platform::InputBox{0, 0, kIslandWidth, kIslandHeight}},
      {{470, 390, 100, 100}, platform::InputBox{470, 390, 10, 10}},
      {{}, std::nullopt},  // not reported yet
      {{10, 10, 0, 20}, std::nullopt},
      {{10, 10, -5, 20}, std::nullopt},
      {{500, 0, 10, 10}, std::nullopt},  // outside the window
      {{kNaN, 0, 10, 10}, std::nullopt},
      {{0, 0, 1e300, kNaN}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = input_box(c.box);
    ASSERT_EQ(got.has_value(), c.shape.has_value()) << c.box.x << "," << c.box.y << " " << c.box.w << "x" << c.box.h;
    if (!got) continue;
    EXPECT_EQ(got->x, c.shape->x);
    EXPECT_EQ(got->y, c.shape->y);
    EXPECT_EQ(got->w, c.shape->w);
    EXPECT_EQ(got->h, c.shape->h);
  }
}

namespace {

// A watchdog past its start: the page has reported its box and nothing is due.
struct Woken {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  Watchdog dog;
  Watchdog::Clock::time_point t0 = Watchdog::Clock::now();
  Woken() {
    shared->app = platform::make_recording_app();
    shared->config.value.hide_in_fullscreen = false;
    shared->hit_rect.value = Rect{180, 0, 120, 28};
    dog.app = shared->app;
    dog.island = 7;
    dog.box = shared->hit_rect.value;
    dog.shaped_box = dog.box;
    dog.last_pass = t0;
  }
  void wake(std::chrono::milliseconds at, platform::DesktopChanges changes = {}) {
    watchdog_wake(dog, *shared, changes, t0 + at);
  }
  std::optional<std::chrono::milliseconds> next(std::chrono::milliseconds at) const {
    auto when = next_wake(dog, t0 + at);
    if (!when) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*when - t0);
  }
};

}  // namespace

// Idle, nothing is due: the thread waits for the desktop alone. A change brings one pass for a
// burst, soon after it but never sooner than a pass's gap after the last one.
TEST(IslandWatchdog, PassesFollowChangesAtMostAboutOnceASecond) {
  using namespace std::chrono_literals;
  {
    Woken w;
    EXPECT_FALSE(w.next(0ms)) << "nothing to do until the desktop changes";
  }
  struct Case {
    const char* what;
    platform::DesktopChanges changes;
    std::chrono::milliseconds at, pass;
  } cases[] = {
      {"a window", {.windows = true}, 5000ms, 5030ms},
      {"a monitor", {.monitors = true}, 5000ms, 5030ms},
      {"the pointer over the island", {.island = true}, 5000ms, 5030ms},
      {"input anywhere (settings follow it)", {.input = true}, 5000ms, 5030ms},
      {"a window just after a pass", {.windows = true}, 100ms, 960ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Woken w;
    w.wake(c.at, c.changes);
    ASSERT_TRUE(w.dog.pass_at);
    EXPECT_EQ(*w.dog.pass_at - w.t0, c.pass);
    // More of the burst keeps the pass where it is.
    w.wake(c.at + 5ms, {.windows = true});
    EXPECT_EQ(*w.dog.pass_at - w.t0, c.pass);
    w.wake(c.pass);
    EXPECT_FALSE(w.dog.pass_at);
    EXPECT_EQ(w.dog.last_pass, w.t0 + c.pass);
  }
}

// Following the cursor over several monitors, the pointer is looked at on a clock (a program's
// warp moves no device): once a second while nothing moves, and a device's move, which brings
// a pass that looks, puts the clock's look a second later.
TEST(IslandWatchdog, ThePointerIsLookedAtOnceASecondWhileNoDeviceMovesIt) {
  using namespace std::chrono_literals;
  platform::null::FreshDesktop fresh;
  platform::null::script([](auto& d) {
    d.monitors = std::vector<platform::Monitor>{{0, 0, 960, 1080, 1.0, true}, {960, 0, 960, 1080, 1.0, false}};
    d.pointer = platform::Point{100, 100};
  });
  Woken w;
  w.shared->config.value.monitor = MonitorChoice::Cursor;
  follow_cursor_monitor(w.dog, MonitorChoice::Cursor);
  ASSERT_TRUE(w.dog.watch_pointer);
  w.dog.pointer_look_at = w.t0;
  w.wake(0ms);
  EXPECT_EQ(w.next(0ms), 1000ms);
  w.wake(1000ms);
  EXPECT_EQ(w.next(1000ms), 2000ms);
  w.wake(1400ms, {.input = true});
  EXPECT_EQ(w.dog.pointer_look_at - w.t0, 2400ms);
  EXPECT_EQ(*w.dog.pass_at - w.t0, 1430ms) << "the pass that looks";
}

// The page's box changes without an event: it is looked at every tick while the page is
// expected to move it, and a new box brings a pass (it may overlap a window now).
TEST(IslandWatchdog, TheBoxIsWatchedWhileThePageMayChangeIt) {
  using namespace std::chrono_literals;
  Woken w;
  w.dog.watch_box_until = w.t0 + 30s;
  w.dog.awaiting_page = true;
  EXPECT_EQ(w.next(1000ms), 1016ms);
  w.shared->hit_rect.value = Rect{100, 0, 280, 200};
  w.wake(1016ms);
  ASSERT_TRUE(w.dog.pass_at);
  EXPECT_EQ(*w.dog.pass_at - w.t0, 1046ms);
  EXPECT_FALSE(w.dog.awaiting_page);
  EXPECT_EQ(w.dog.shaped_box->w, 280) << "the shape follows the box";
  // The page reported: a couple of seconds more for the steps of its resizing, then quiet.
  w.wake(1046ms);
  EXPECT_FALSE(w.dog.pass_at);
  EXPECT_EQ(w.next(2000ms), 2016ms);
  EXPECT_FALSE(w.next(3100ms));
}

// After the watchdog destroys the island: the next pass rebuilds it, and once the rest is over
// a pass looks again whether it is covered, without any event asking for it.
TEST(IslandWatchdog, AfterADestroyTheNextPassRebuildsAndTheRestEndsWithALook) {
  using namespace std::chrono_literals;
  Woken w;
  int made = 0;
  w.dog.make_island = [&](bool) -> std::expected<platform::WindowId, std::string> {
    ++made;
    return 8;
  };
  w.dog.reopen_pending = true;
  w.dog.last_destroy = w.t0;
  w.dog.pass_at = w.t0 + 960ms;
  w.wake(960ms);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(w.dog.island, 8u);
  ASSERT_TRUE(w.dog.shaped_box) << "the new island takes the pointer under the box";
  EXPECT_EQ(w.dog.shaped_box->w, 120);
  EXPECT_FALSE(w.dog.pass_at);
  ASSERT_TRUE(w.dog.look_again_at);
  EXPECT_EQ(*w.dog.look_again_at - w.t0, 30s);
  w.dog.watch_box_until = {};  // the new page has reported
  EXPECT_EQ(w.next(5s), 30s);
  w.wake(30s);
  EXPECT_FALSE(w.dog.look_again_at);
  EXPECT_EQ(*w.dog.pass_at - w.t0, 30s + 30ms);
  for (auto& e : platform::take_emitted(w.shared->app)) EXPECT_NE(e.event, "hover");
}

// The screen saver's state comes with the desktop's changes; the page hears `seen` on each
// change only, and a page built while the screen is blanked hears it too.
TEST(IslandWatchdog, ThePageHearsWhenTheScreenIsBlankedAndShownAgain) {
  using namespace std::chrono_literals;
  platform::null::FreshDesktop desktop;
  auto watch = platform::open_desktop_watch();
  ASSERT_TRUE(watch) << watch.error();
  Woken w;
  auto seen = [&] {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(w.shared->app))
      if (e.event == "seen") out.push_back(e.payload);
    return out;
  };
  auto blank = [&](std::chrono::milliseconds at, bool blanked) {
    platform::null::script([&](platform::null::Desktop& d) { d.changes.blanked = blanked; });
    auto changes = platform::wait_for_desktop(*watch, -1);
    ASSERT_EQ(changes.blanked, blanked);
    w.wake(at, changes);
  };
  blank(100ms, true);
  EXPECT_EQ(seen(), std::vector<std::string>{"false"});
  blank(200ms, true);
  EXPECT_TRUE(seen().empty()) << "no change";
  w.wake(300ms, {.windows = true});
  EXPECT_TRUE(seen().empty()) << "other changes say nothing of the screen";

  // The island is built again meanwhile: its new page starts seen, so it hears it again.
  w.dog.make_island = [](bool) -> std::expected<platform::WindowId, std::string> { return 8; };
  w.dog.reopen_pending = true;
  w.dog.pass_at = w.t0 + 960ms;
  w.wake(960ms);
  EXPECT_EQ(seen(), std::vector<std::string>{"false"});

  blank(2000ms, false);
  EXPECT_EQ(seen(), std::vector<std::string>{"true"});
  EXPECT_FALSE(w.dog.screen_blanked);
}

// The island's window is the collapsed strip until the pointer comes: tall before the page hears
// `hover` (its panel opens into room that is there), tall while the page's box needs it (a typed
// answer keeps the panel after the pointer left), and the strip again a second after the pointer
// left once the box fits in it.
TEST(IslandWatchdog, TheWindowIsTallOnlyWhileThePanelMayShow) {
  using namespace std::chrono_literals;
  platform::null::FreshDesktop fresh;
  Woken w;
  ASSERT_TRUE(platform::create_window(w.dog.app, {.label = "island", .width = 480, .height = 112}));
  auto height = [] {
    auto size = platform::null::snapshot().windows.at("island").size;
    return size ? size->height : 0;  // 0: never resized
  };
  struct Case {
    Rect box;
    bool fits;
  } cases[] = {
      {{180, 0, 120, 28}, true},          {{40, 10, 400, 58}, true},    {{0, 0, 0, 0}, true},
      {{8, 10, 464, 150}, false},         {{40, 0, 400, 71}, false},    {{40, -5, 400, 40}, false},
      {{kNaN, kNaN, kNaN, kNaN}, true},   {{8, 0, 464, kNaN}, true},
  };
  for (auto c : cases)
    EXPECT_EQ(fits_strip(c.box), c.fits) << c.box.x << "," << c.box.y << " " << c.box.w << "x" << c.box.h;

  w.wake(100ms, {.island = true});
  EXPECT_EQ(height(), 0) << "a collapsed island keeps its strip";
  set_hover(w.dog, true);
  EXPECT_EQ(height(), 400);
  auto sent = platform::take_emitted(w.shared->app);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "true");

  // The panel opens, an answer is typed, the pointer leaves: the box keeps the window tall.
  w.shared->hit_rect.value = Rect{8, 0, 464, 388};
  w.wake(300ms);
  set_hover(w.dog, false);
  w.wake(5s);
  EXPECT_TRUE(w.dog.tall);
  EXPECT_EQ(height(), 400);
  // The panel closes: the strip once the box fits and the pointer left a second ago.
  w.shared->hit_rect.value = Rect{180, 0, 120, 28};
  w.dog.tall_until = w.t0 + 5500ms;  // as when the pointer left at 4.5 s
  w.wake(5200ms);
  EXPECT_EQ(height(), 400) << "the page may be closing its panel still";
  ASSERT_TRUE(w.next(5300ms));
  EXPECT_LE(*w.next(5300ms), 5500ms);
  w.wake(5500ms);
  EXPECT_FALSE(w.dog.tall);
  EXPECT_EQ(height(), 112);
}

// Over the open panel the whole window takes the pointer; a pointer that leaves it while
// another client holds the pointer brings no event on the window, only device input: that is
// looked at too, and the panel closes. Away from the panel, device input alone doesn't ask X
// where the pointer is: the crossing into the box is the window's own event.
TEST(IslandWatchdog, DeviceInputEndsAHoverTheWindowDidNotReport) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool hovered;
    platform::Point pointer;  // in the window (at 0,0); the box is 8,10 464x140
    platform::DesktopChanges changes;
    bool after;
  } cases[] = {
      {"open, still over the panel, a move", true, {240, 60}, {.input = true}, true},
      {"open, 8 px below the panel, a move or press", true, {240, 158}, {.input = true}, false},
      {"open, off the window, a move", true, {240, 700}, {.input = true}, false},
      {"closed, over the box, device input alone", false, {240, 60}, {.input = true}, false},
      {"closed, over the box, the window's crossing", false, {240, 60}, {.island = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::null::FreshDesktop fresh;
    Woken w;
    auto island = platform::create_window(w.dog.app, {.label = "island", .width = 480, .height = 112});
    ASSERT_TRUE(island);
    w.dog.island = *island;
    w.shared->hit_rect.value = w.dog.box = Rect{8, 10, 464, 140};  // reported, nothing new
    w.dog.shaped_box = w.dog.box;
    if (c.hovered) {
      platform::null::script([](auto& d) { d.pointer = platform::Point{240, 60}; });
      w.wake(100ms, {.island = true});
      ASSERT_TRUE(w.dog.hovered);
    }
    (void)platform::take_emitted(w.shared->app);
    platform::null::script([&](auto& d) { d.pointer = c.pointer; });
    w.wake(200ms, c.changes);
    EXPECT_EQ(w.dog.hovered, c.after);
    auto sent = platform::take_emitted(w.shared->app);
    EXPECT_EQ(sent.size(), c.hovered == c.after ? 0u : 1u) << "one hover event a change";
  }
}
