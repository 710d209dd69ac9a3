// Which windows stacked above the island count as covering it, on a private display run by
// openbox: normal windows do; full-screen windows (also frameless ones of the screen's size),
// docks and notifications, which window managers put above others by their own rules, don't.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/desktop_watch.h"
#include "tests/support/support.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F condition) {
  return wait_until(condition);
}

// A window at the top left with a window type and a first state (either may be empty), framed
// or not (Motif's hint).
Window make_window(Display* d, int w, int h, const char* type, const char* state, bool framed = true) {
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0x3366cc);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.width = w, hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  if (type) {
    Atom a = XInternAtom(d, type, False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&a), 1);
  }
  if (state) {
    Atom a = XInternAtom(d, state, False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&a), 1);
  }
  if (!framed) {
    long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
    Atom hints_atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, win, hints_atom, hints_atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
  }
  XMapWindow(d, win);
  XSync(d, False);
  return win;
}

// Bottom to top.
std::vector<Window> stacking(Display* d) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False),
                         0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
    XFree(data);
  }
  return out;
}

bool above(Display* d, Window upper, Window lower) {
  auto s = stacking(d);
  auto u = std::find(s.begin(), s.end(), upper), l = std::find(s.begin(), s.end(), lower);
  return u != s.end() && l != s.end() && u > l;
}

}  // namespace

TEST(IslandCover, NormalWindowsAboveTheIslandCoverItOthersDont) {
  DesktopSession desktop{"x,wm"};
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window island = make_window(d, 480, 400, nullptr, nullptr);
  int looks = 0;
  ASSERT_TRUE(wait_for([&] {
    auto s = stacking(d);
    if (std::find(s.begin(), s.end(), island) != s.end()) return true;
    // A window mapped while openbox was still taking over the screen can be missed by it for
    // good: now and then it is mapped again, which openbox then hears of.
    if (++looks % 20 == 0) {
      XUnmapWindow(d, island);
      XMapWindow(d, island);
      XSync(d, False);
    }
    return false;
  }));
  platform::ScreenBox screen{0, 0, 1920, 1080};
  // On a thread of its own: the X11 layer keeps a thread's connection for the thread's life,
  // and this display ends with the test.
  auto covered = [&] {
    bool out = false;
    std::thread([&] { out = platform::window_covered(island, screen); }).join();
    return out;
  };
  EXPECT_FALSE(covered()) << "nothing above it yet";

  struct Case {
    const char* name;
    const char* type;
    const char* state;
    bool covers;
    int height = 300;
    bool framed = true;
  } cases[] = {
      {"a normal window", nullptr, nullptr, true},
      {"a full-screen window", nullptr, "_NET_WM_STATE_FULLSCREEN", false},
      {"a dock", "_NET_WM_WINDOW_TYPE_DOCK", nullptr, false},
      {"a notification", "_NET_WM_WINDOW_TYPE_NOTIFICATION", nullptr, false},
      {"a frameless window", nullptr, nullptr, true, 300, false},
      {"a frameless window as large as the screen", nullptr, nullptr, false, 1080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window over = make_window(d, 1920, c.height, c.type, c.state, c.framed);
    EXPECT_TRUE(wait_for([&] { return above(d, over, island); })) << "openbox didn't stack it above";
    EXPECT_EQ(covered(), c.covers);
    XDestroyWindow(d, over);
    XSync(d, False);
    EXPECT_TRUE(wait_for([&] { return !covered(); }));
  }
  XCloseDisplay(d);
}

// The screen saver coming on and going off reaches the desktop watch as events, on a private
// display (the server's own blanking, as `xset s activate` and `xset s reset` force it); a
// watch opened while the screen is blanked says so first.
// A desktop watch is never closed (the watchdog keeps its own for the process): the test keeps
// the ones it opens the same way.
platform::DesktopWatch* kept(platform::DesktopWatch* watch) {
  static auto& watches = *new std::vector<platform::DesktopWatch*>;  // never destroyed
  watches.push_back(watch);
  return watch;
}

TEST(DesktopWatchScreen, TheScreenSaverComingOnAndGoingOffIsReported) {
  DesktopSession desktop{"x"};
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  auto watch = platform::open_desktop_watch();
  ASSERT_TRUE(watch) << watch.error();
  kept(*watch);
  // Waits for the watch to report the screen as `blanked`, other changes aside.
  auto reported = [&](bool blanked) {
    return wait_for([&] {
      auto changes = platform::wait_for_desktop(*watch, 100);
      return changes.blanked == blanked;
    });
  };
  EXPECT_FALSE(platform::wait_for_desktop(*watch, 0).blanked) << "a shown screen says nothing";
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  EXPECT_TRUE(reported(true));
  auto second = platform::open_desktop_watch();
  ASSERT_TRUE(second) << second.error();
  kept(*second);
  EXPECT_EQ(platform::wait_for_desktop(*second, 0).blanked, true);
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  EXPECT_TRUE(reported(false));
  XCloseDisplay(d);
}
