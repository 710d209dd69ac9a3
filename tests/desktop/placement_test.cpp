// Where the island is in the real program on a virtual desktop, by what the screen shows: on
// every workspace, back at the top centre after it was hidden, over a full-screen window that
// the user then minimizes or one without a frame that is as large as the screen, while the
// desktop is shown, and on two monitors (the pointer's one and back; a full-screen window on the
// other one).
#pragma GCC diagnostic ignored "-Wunused-function"
#include "harness.h"
#include "x_client.h"

namespace {

std::string place_of(const std::optional<XWindow>& w) {
  return w ? std::to_string(w->x) + "," + std::to_string(w->y) : "no island";
}

// A pager's request for another workspace; true once the window manager shows it.
bool switch_workspace(XClient& x, long number) {
  x.root_message(x.root, "_NET_CURRENT_DESKTOP", {number, CurrentTime});
  return wait_until([&] { return x.current_desktop() == number; }, 5s);
}

// A window made full screen and active, as a video player makes it.
Window full_screen_window(XClient& x, const char* title, int left, int top) {
  Window w = x.normal_window(title, left, top, 800, 600);
  x.set_state(w, 1, "_NET_WM_STATE_FULLSCREEN");
  x.activate(w);
  return w;
}

bool has_size(XClient& x, Window w, int left, int width, int height) {
  XWindowAttributes a;
  int rx = 0, ry = 0;
  Window child;
  return XGetWindowAttributes(x.d, w, &a) && XTranslateCoordinates(x.d, w, x.root, 0, 0, &rx, &ry, &child) &&
         rx == left && a.width == width && a.height == height;
}

// The island is on every workspace, and stays so when the window manager maps it again after
// it was hidden for a full-screen window; mapped again, it is back at the top centre, not where
// the window manager puts a new window.
TEST_F(Desktop, TheIslandIsOnEveryWorkspaceAndComesBackToTheTopCentre) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"hide_in_fullscreen", true}});
  q->start();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  ASSERT_TRUE(wait_until([&] { return pill_shows("workspace-1.png", 0); })) << "no island drawn";

  ASSERT_TRUE(switch_workspace(x, 1)) << "the window manager didn't switch workspaces";
  EXPECT_TRUE(wait_until([&] { return pill_shows("workspace-2.png", 0); }, 10s))
      << "the island isn't on the second workspace";

  Window over = full_screen_window(x, "full screen", 100, 100);
  EXPECT_TRUE(wait_until([&] { return !island().has_value(); }, 8s)) << "the island stayed";
  XDestroyWindow(x.d, over);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return (w = island()) && w->x == 720 && w->y == 0; }, 10s))
      << place_of(w) << q->log();
  EXPECT_TRUE(wait_until([&] { return pill_shows("workspace-2-shown-again.png", 0); }, 10s))
      << "no island drawn at the top centre";
  ASSERT_TRUE(switch_workspace(x, 2));
  EXPECT_TRUE(wait_until([&] { return pill_shows("workspace-3-shown-again.png", 0); }, 10s))
      << "the island isn't on the third workspace after it was shown again";
  switch_workspace(x, 0);
}

// With the island kept over a full-screen window, minimizing that window leaves the island
// where it is: an ask that comes then is seen, and so it stays after the window has gone.
TEST_F(Desktop, MinimizingAFullScreenWindowLeavesTheIslandShown) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  std::uint16_t port = free_port();
  write_config(*q, {{"port", port}, {"hide_in_fullscreen", false}});
  q->start();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  Window id = xid(*w);
  ASSERT_TRUE(wait_until([&] { return pill_shows("before-minimize.png", 0); })) << "no island drawn";

  Window over = full_screen_window(x, "full screen", 0, 0);
  ASSERT_TRUE(wait_until([&] { return has_size(x, over, 0, 1920, 1080); }, 5s))
      << "the window manager didn't make it full screen";
  ASSERT_TRUE(wait_until([&] { return x.above(id, over) && pill_shows("over-full-screen.png", 0); }, 8s))
      << "the island isn't over the full-screen window";
  XIconifyWindow(x.d, over, DefaultScreen(x.d));
  XSync(x.d, False);
  ASSERT_TRUE(wait_until([&] { return x.wm_state(over) == IconicState; }, 5s))
      << "the window manager didn't minimize the full-screen window";

  HeldAsk ask(*q, port, "ask");
  EXPECT_TRUE(wait_until([&] { return island().has_value() && ask_shows("ask-after-minimize.png"); }, 15s))
      << "the island went with the minimized window (its state: " << x.wm_state(id) << ")";
  EXPECT_EQ(x.wm_state(id), NormalState);
  XDestroyWindow(x.d, over);
  XSync(x.d, False);
  std::this_thread::sleep_for(2s);  // a few passes: it stays
  EXPECT_TRUE(island().has_value() && ask_shows("ask-after-full-screen-closed.png"))
      << "the island is gone after the full-screen window closed";
}

// A window without a frame as large as the screen (the full screen of SDL games and kiosk
// browsers: no full-screen state) that has the focus: the island stays the same window, kept
// over it, and no page is built again.
TEST_F(Desktop, AFramelessWindowAsLargeAsTheScreenHasTheSameIslandOverIt) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"hide_in_fullscreen", false}});
  q->start();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  Window id = xid(*w);
  ASSERT_TRUE(wait_until([&] { return pill_shows("before-frameless.png", 0); })) << "no island drawn";

  Window over = x.normal_window("frameless", 0, 0, 1920, 1080, 0x3366cc, false);
  x.activate(over);
  ASSERT_TRUE(wait_until([&] { return has_size(x, over, 0, 1920, 1080); }, 5s))
      << "the window manager didn't keep it over the whole screen";
  EXPECT_TRUE(wait_until([&] { return x.above(id, over) && pill_shows("over-frameless.png", 0); }, 8s))
      << "the island isn't over the window" << q->log();
  std::this_thread::sleep_for(2s);  // a few passes: it stays
  EXPECT_EQ(island_window(), std::optional<Window>(id)) << "the island was built again";
  EXPECT_EQ(count_of(q->log(), "Another window is over the island"), 0) << q->log();
  EXPECT_TRUE(pill_shows("over-frameless-later.png", 0)) << "the island is gone from over the window";
  XDestroyWindow(x.d, over);
  XSync(x.d, False);
}

// "Show desktop" hides every window but the panels: the island stays on the screen meanwhile,
// with an ask that arrives then and with one waiting when the desktop is shown, and the desktop
// stays shown; afterwards it is the same island, and the other windows come back.
TEST_F(Desktop, ShowingTheDesktopLeavesTheIslandAndItsAsksOnTheScreen) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  std::uint16_t port = free_port();
  write_config(*q, {{"port", port}});
  q->start();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  Window id = xid(*w);
  ASSERT_TRUE(wait_until([&] { return pill_shows("before-show-desktop.png", 0); })) << "no island drawn";
  Window other = x.normal_window("other", 100, 300, 600, 400);
  ASSERT_TRUE(wait_until([&] { return x.viewable(other); }, 5s));
  auto show_desktop = [&](long on) {
    x.root_message(x.root, "_NET_SHOWING_DESKTOP", {on});
    return wait_until([&] { return x.showing_desktop() == (on == 1) && x.viewable(other) == (on == 0); }, 5s);
  };

  ASSERT_TRUE(show_desktop(1)) << "the window manager didn't show the desktop";
  EXPECT_TRUE(wait_until([&] { return island().has_value() && pill_shows("desktop-shown.png", 0); }, 10s))
      << "the island went with the other windows" << q->log();
  {
    HeldAsk ask(*q, port, "arriving");
    EXPECT_TRUE(wait_until([&] { return ask_shows("ask-arriving-desktop-shown.png"); }, 15s))
        << "an ask that came while the desktop is shown isn't seen";
    EXPECT_TRUE(x.showing_desktop()) << "the island ended showing the desktop";
    ASSERT_TRUE(show_desktop(0)) << "the window manager didn't end showing the desktop";
    EXPECT_TRUE(wait_until([&] { return ask_shows("ask-desktop-back.png"); }, 10s)) << "no ask after the desktop";

    // Again, with the ask waiting.
    ASSERT_TRUE(show_desktop(1));
    EXPECT_TRUE(wait_until([&] { return island().has_value() && ask_shows("ask-waiting-desktop-shown.png"); }, 10s))
        << "the waiting ask went with the other windows" << q->log();
    std::this_thread::sleep_for(2s);  // a few passes: it stays, and so does the desktop
    EXPECT_TRUE(x.showing_desktop()) << "the island ended showing the desktop";
    EXPECT_TRUE(ask_shows("ask-waiting-desktop-shown-later.png")) << "the ask is gone from the desktop";
    ASSERT_TRUE(show_desktop(0));
  }
  EXPECT_TRUE(wait_until([&] { return (w = island()) && w->x == 720 && w->y == 0 && pill_shows("after-show-desktop.png", 0); }, 10s))
      << place_of(w) << q->log();
  EXPECT_EQ(island_window(), std::optional<Window>(id)) << "the island was built again";
  XDestroyWindow(x.d, other);
  XSync(x.d, False);
}

// "Follow the cursor": the island starts on the pointer's monitor and goes to the pointer's
// monitor and back, also after the pointer came over it there (hover handling takes the
// pointer's events over the island), and when a program warps the pointer (no device moves).
TEST_F(Desktop, WithMonitorCursorTheIslandFollowsThePointer) {
  TwoMonitors monitors;
  ASSERT_TRUE(monitors.there()) << run({"xrandr", "--listmonitors"});
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(1400, 700);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"monitor", "cursor"}});
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  std::optional<XWindow> w;
  auto at = [&](int left) { return wait_until([&] { return (w = island()) && w->x == left && w->y == 0; }, 5s); };
  ASSERT_TRUE(wait_until([&] { return (w = island()) && w->x == 960 + 240; }, 20s)) << place_of(w) << q->log();
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  ASSERT_TRUE(rect.contains("ok")) << rect.dump();
  listen_to(*q, {"hover"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    x.device_move(100, 700);
    EXPECT_TRUE(at(240)) << place_of(w);
    x.device_move(1400, 700);
    EXPECT_TRUE(at(1200)) << place_of(w);
    EXPECT_TRUE(wait_until([&] { return pill_shows("right-monitor.png", 0, 1440); }, 10s)) << "no island drawn on the right";
    // Over the island there, then back to the left monitor, in a mouse's steps.
    x.device_move(1440, 10);
    json got;
    EXPECT_TRUE(wait_until([&] { return (got = heard(*q, "hover")).size() >= 1 && got.back() == true; }, 5s)) << got.dump();
    for (int step = 1; step <= 10; ++step) x.device_move(1440 - step * 130, 10 + step * 60);
    EXPECT_TRUE(at(240)) << place_of(w);
    EXPECT_TRUE(wait_until([&] { return pill_shows("left-monitor.png", 0, 480); }, 10s)) << "no island drawn on the left";
    // A program's warp of the pointer moves no device, yet the pointer is on the other monitor.
    run({"xdotool", "mousemove", "1400", "700"});
    EXPECT_TRUE(at(1200)) << "after a warp: " << place_of(w);
    run({"xdotool", "mousemove", "100", "700"});
    EXPECT_TRUE(at(240)) << "after a warp: " << place_of(w);
  }
  x.device_move(1900, 10);
  EXPECT_TRUE(at(1200)) << place_of(w);
}

// "Follow the cursor": the island's monitor is removed while the screen keeps its size (the
// pointer is then on no monitor): the island goes to the monitor left, and stays there while the
// pointer moves about where no monitor is; the monitor back, the island follows the pointer there.
TEST_F(Desktop, WithMonitorCursorAnIslandWhoseMonitorWentGoesToOneThatIsThere) {
  TwoMonitors monitors;
  ASSERT_TRUE(monitors.there()) << run({"xrandr", "--listmonitors"});
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(1400, 700);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"monitor", "cursor"}});
  q->start();
  std::optional<XWindow> w;
  auto at = [&](int left) { return wait_until([&] { return (w = island()) && w->x == left && w->y == 0; }, 10s); };
  ASSERT_TRUE(at(1200)) << place_of(w) << q->log();
  ASSERT_TRUE(wait_until([&] { return pill_shows("before-monitor-removed.png", 0, 1440); }, 20s)) << "no island drawn";

  run({"xrandr", "--delmonitor", "RIGHT"});
  ASSERT_TRUE(run({"xrandr", "--listmonitors"}).find("Monitors: 1") != std::string::npos);
  EXPECT_TRUE(at(240)) << "the island stayed where its monitor was: " << place_of(w);
  EXPECT_TRUE(wait_until([&] { return pill_shows("after-monitor-removed.png", 0, 480); }, 10s)) << "no island drawn on the left";
  // Moves and a warp where no monitor is leave it there.
  for (int step = 1; step <= 5; ++step) x.device_move(1400 + step * 60, 700 - step * 40);
  run({"xdotool", "mousemove", "1300", "300"});
  std::this_thread::sleep_for(2s);  // a few passes
  EXPECT_TRUE(at(240)) << place_of(w);

  run({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"});
  EXPECT_TRUE(at(1200)) << "with the monitor back: " << place_of(w);
}

// A full-screen window on the other monitor leaves the island shown (hiding on): only the
// island's own monitor counts. One on its monitor hides it.
TEST_F(Desktop, AFullScreenWindowOnTheOtherMonitorLeavesTheIsland) {
  TwoMonitors monitors;
  ASSERT_TRUE(monitors.there()) << run({"xrandr", "--listmonitors"});
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(480, 900);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"hide_in_fullscreen", true}});
  q->start();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()) && w->x == 240; }, 20s)) << place_of(w) << q->log();
  ASSERT_TRUE(wait_until([&] { return pill_shows("left-monitor-before-full-screen.png", 0, 480); })) << "no island drawn";

  Window right = full_screen_window(x, "right", 1000, 100);
  ASSERT_TRUE(wait_until([&] { return has_size(x, right, 960, 960, 1080); }, 5s))
      << "the window manager didn't make it full screen on the right monitor";
  std::this_thread::sleep_for(2s);  // a few passes
  EXPECT_TRUE(island().has_value()) << "the island hid for a full-screen window on the other monitor";
  EXPECT_TRUE(wait_until([&] { return pill_shows("full-screen-on-the-other-monitor.png", 0, 480); }, 5s))
      << "no island drawn beside a full-screen window on the other monitor";

  Window left = full_screen_window(x, "left", 100, 100);
  ASSERT_TRUE(wait_until([&] { return has_size(x, left, 0, 960, 1080); }, 5s))
      << "the window manager didn't make it full screen on the left monitor";
  EXPECT_TRUE(wait_until([&] { return !island().has_value(); }, 8s)) << "the island stayed over its own monitor's full-screen window";
  XDestroyWindow(x.d, left);
  XDestroyWindow(x.d, right);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return (w = island()) && w->x == 240 && w->y == 0; }, 10s)) << place_of(w);
}

}  // namespace
