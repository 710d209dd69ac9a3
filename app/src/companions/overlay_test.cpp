#include "companions/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/state.h"
#include "platform/null/recording.h"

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
  for (auto c : cases) EXPECT_EQ(island_x(c.left, c.width, c.scale), c.x) << c.width << "@" << c.scale;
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
