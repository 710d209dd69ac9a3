// The island watchdog and the answer keys in the real program on a virtual desktop: hover and
// the X input shape, a normal window over the island, full screen, close requests, an idle
// watchdog, and Ctrl+Alt keys that answer a held ask (placement_test.cpp: where the island is).
// harness.h serves every desktop test binary; this one uses only part of it.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "harness.h"
#include "x_client.h"

namespace {

// ---- Tests -----------------------------------------------------------------------------------

TEST_F(Desktop, HoverOverTheBoxTakesThePointerAndLeavingLetsItThrough) {
  XClient x;
  ASSERT_TRUE(x.d);
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  EXPECT_FALSE(whole_window(x.input_shape(xid(*w)))) << "the island starts click-through";

  listen_to(*q, {"hover"});
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  ASSERT_TRUE(rect.contains("ok")) << rect.dump();
  // The next move of the mouse, anywhere, gives the box to the input shape.
  x.device_move(960, 700);
  EXPECT_TRUE(wait_until([&] { return same_box(x.input_shape(xid(*w)), {180, 0, 120, 28}); }, 5s));
  // On the box's top-left corner: inside.
  run({"xdotool", "mousemove", std::to_string(w->x + 180), "0"});
  json got;
  EXPECT_TRUE(wait_until([&] { return (got = heard(*q, "hover")) == json::array({true}); }, 5s)) << got.dump();
  // The hover event and the new input shape are separate requests: wait for the shape itself
  // (the box's own one-rectangle shape is still there a moment after the event).
  std::vector<XRectangle> shape;
  EXPECT_TRUE(wait_until([&] { return whole_window(shape = x.input_shape(xid(*w))); }, 5s))
      << shape.size() << " rectangles, the first "
      << (shape.empty() ? std::string("none")
                        : std::to_string(shape[0].x) + "," + std::to_string(shape[0].y) + " " +
                              std::to_string(shape[0].width) + "x" + std::to_string(shape[0].height));
  // Away: outside again. (The page reports boxes of its own as its panel opens and closes,
  // so the edges are left to the unit tests.)
  run({"xdotool", "mousemove", "960", "700"});
  EXPECT_TRUE(wait_until([&] { return (got = heard(*q, "hover")) == json::array({true, false}); }, 5s)) << got.dump();
  EXPECT_TRUE(wait_until([&] { return !whole_window(x.input_shape(xid(*w))); }, 5s));
}

// A click right after a quick move onto the box reaches the island: away from the box only
// the box takes the pointer, set before the pointer comes.
TEST_F(Desktop, AQuickMoveAndClickReachTheIsland) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__downs = [];"
      "addEventListener('mousedown', e => window.__downs.push([e.clientX, e.clientY]), true);"
      "done(1);");
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  ASSERT_TRUE(rect.contains("ok")) << rect.dump();
  x.device_move(960, 800);
  ASSERT_TRUE(wait_until([&] { return same_box(x.input_shape(xid(*w)), {180, 0, 120, 28}); }, 5s));

  run({"xdotool", "mousemove", std::to_string(w->x + 240), "14", "click", "1"});
  json downs;
  EXPECT_TRUE(wait_until([&] {
    downs = q->script("arguments[arguments.length - 1](window.__downs);");
    return downs.is_array() && downs.size() == 1;
  }, 5s)) << downs.dump();
  if (downs.is_array() && downs.size() == 1) {
    EXPECT_EQ(downs[0], json::array({240, 14}));
  }
}

// With the pointer away and nothing changing on the desktop, the watchdog's thread sleeps:
// no clock of its own wakes it.
TEST_F(Desktop, AnIdleWatchdogSleeps) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  q->use_port(free_port());
  q->start();
  ASSERT_TRUE(wait_until([&] { return island().has_value(); })) << q->log();
  fs::path thread;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(q->app.pid) + "/task", ec))
      if (read_text(t.path() / "comm") == "island-watchdog\n") thread = t.path();
    return !thread.empty();
  })) << "no thread named island-watchdog";
  auto switches = [&] {
    std::smatch m;
    std::string status = read_text(thread / "status");
    if (!std::regex_search(status, m, std::regex("voluntary_ctxt_switches:\\s+(\\d+)"))) return -1L;
    return std::stol(m[1]);
  };
  // The start settles (the page loads and reports its box, windows map); then three seconds
  // pass with at most a couple of wake-ups. A clock of 16 ms or 96 ms would show 30 or more.
  long during = -1;
  EXPECT_TRUE(wait_until([&] {
    long before = switches();
    std::this_thread::sleep_for(3s);
    during = switches() - before;
    return during <= 2;
  }, 40s)) << during << " wake-ups in 3 s";
}

// A close request from the window manager leaves the island as it is.
TEST_F(Desktop, TheIslandOutlivesCloseRequests) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  Window id = xid(*w);
  struct Case {
    const char* name;
    std::function<void()> close;
  } cases[] = {
      {"WM_DELETE_WINDOW", [&] { x.delete_request(id); }},
      {"_NET_CLOSE_WINDOW to the window manager",
       [&] { x.root_message(id, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0}); }},
      {"Alt+F4 while it has the focus for a typed answer", [&] {
         q->invoke("set_typing", json{{"on", true}});
         EXPECT_TRUE(wait_until([&] {
           return run({"xdotool", "getactivewindow"}) == std::to_string(id) + "\n";
         }, 5s)) << "the island didn't get the focus";
         run({"xdotool", "key", "alt+F4"});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    // Refused: the window stays (a closed island went within a moment).
    EXPECT_TRUE(holds_for([&] { return island_window() == std::optional<Window>(id); }, 3s));
    EXPECT_TRUE(island().has_value());
  }
  q->invoke("set_typing", json{{"on", false}});
}

// A focused full-screen window: openbox stacks it above "always on top" windows. It is no cover
// to reopen the island for; with hide_in_fullscreen on the island hides, with it off the island
// shows over it, so an ask that comes during a video is seen. Both a window made full screen
// from a smaller size and one that had the screen's size already.
TEST_F(Desktop, AFullScreenWindowHidesTheIslandOrHasItOnTop) {
  XClient x;
  ASSERT_TRUE(x.d);
  struct Case {
    const char* name;
    bool hide_in_fullscreen;
    int w, h;  // the window's size before it goes full screen
  } cases[] = {
      {"hide_in_fullscreen off, from 800x600", false, 800, 600},
      {"hide_in_fullscreen off, from the screen's size", false, 1920, 1080},
      {"hide_in_fullscreen on", true, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.device_move(960, 900);
    auto q = make();
    write_config(*q, {{"port", free_port()}, {"hide_in_fullscreen", c.hide_in_fullscreen}});
    q->start({}, true);
    ASSERT_FALSE(q->session.empty()) << q->log();
    std::optional<XWindow> w;
    ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
    Window id = xid(*w);
    ASSERT_TRUE(wait_until([&] { return pill_shows("island-before-full-screen.png", 0); })) << "no island drawn";

    Window over = x.normal_window("full screen", 0, 0, c.w, c.h);
    x.set_state(over, 1, "_NET_WM_STATE_FULLSCREEN");
    x.activate(over);
    if (c.hide_in_fullscreen) {
      EXPECT_TRUE(wait_until([&] { return !island().has_value(); }, 8s)) << "the island stayed";
    } else {
      // The window covers the screen, and the island's pixels are over it.
      EXPECT_TRUE(wait_until([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(x.d, over, &a) && a.width == 1920 && a.height == 1080;
      }, 5s)) << "the window manager didn't make it full screen";
      EXPECT_TRUE(wait_until([&] { return x.above(id, over); }, 8s)) << "the island stayed below";
      EXPECT_TRUE(wait_until([&] { return pill_shows("island-over-full-screen.png", 0); }, 8s))
          << "the island's pixels don't show over the full-screen window";
      std::this_thread::sleep_for(2s);  // a few passes: it stays there
      EXPECT_TRUE(x.above(id, over));
    }
    EXPECT_EQ(island_window(), std::optional<Window>(id)) << "the island was built again";
    EXPECT_EQ(count_of(q->log(), "Another window is over the island"), 0) << q->log();
    XDestroyWindow(x.d, over);
    XSync(x.d, False);
    EXPECT_TRUE(wait_until([&] { return island().has_value(); }, 8s)) << q->log();
  }
}

// A framed window the user sized to the monitor: its frame covers the monitor (the client
// area starts below the title bar), so it counts as full screen and the island hides.
TEST_F(Desktop, AFramedWindowCoveringTheMonitorIsFullScreen) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  auto q = make();
  write_config(*q, {{"port", free_port()}, {"hide_in_fullscreen", true}});
  q->start();
  ASSERT_TRUE(wait_until([&] { return island().has_value(); })) << q->log();

  Window big = x.normal_window("big", 100, 100, 800, 600);
  std::vector<long> frame;
  ASSERT_TRUE(wait_until([&] { return (frame = x.frame_extents(big)).size() == 4 && frame[2] > 0; }, 5s))
      << "the window manager put no frame around it";
  // The frame's corner at the screen's, the frame as large as the screen.
  XMoveResizeWindow(x.d, big, 0, 0, 1920 - frame[0] - frame[1], 1080 - frame[2] - frame[3]);
  XSync(x.d, False);
  x.activate(big);
  EXPECT_TRUE(wait_until([&] {
    XWindowAttributes a;
    int rx = 0, ry = 0;
    Window child;
    return XGetWindowAttributes(x.d, big, &a) && XTranslateCoordinates(x.d, big, x.root, 0, 0, &rx, &ry, &child) &&
           rx == frame[0] && ry == frame[2] && a.width == 1920 - frame[0] - frame[1];
  }, 5s)) << "the window manager didn't place it over the screen";
  EXPECT_TRUE(wait_until([&] { return !island().has_value(); }, 8s)) << "the island stayed over it";
  // One pixel smaller and it is a window like any other.
  XResizeWindow(x.d, big, 1919 - frame[0] - frame[1], 1080 - frame[2] - frame[3]);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return island().has_value(); }, 8s)) << "the island stayed hidden";
  XDestroyWindow(x.d, big);
  XSync(x.d, False);
}

// A panel holding the screen's top edge (its strut): the island sits just below it, where the
// pointer reaches it, from the start and as the panel changes, comes and goes.
TEST_F(Desktop, TheIslandSitsBelowATopPanel) {
  XClient x;
  ASSERT_TRUE(x.d);
  x.device_move(960, 900);
  Window panel = x.top_panel(28);
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  std::optional<XWindow> w;
  auto at = [&](int y) {
    return wait_until([&] { return (w = island()) && w->x == 720 && w->y == y; }, 10s);
  };
  EXPECT_TRUE(at(28)) << (w ? std::to_string(w->x) + "," + std::to_string(w->y) : "no island") << q->log();
  // Its pixels below the panel, and the pointer there reaches its box.
  EXPECT_TRUE(wait_until([&] { return pill_shows("island-below-panel.png", 28); }, 15s)) << "no island drawn below the panel";
  listen_to(*q, {"hover"});
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  ASSERT_TRUE(rect.contains("ok")) << rect.dump();
  x.device_move(960, 28 + 10);
  json got;
  EXPECT_TRUE(wait_until([&] { return (got = heard(*q, "hover")).size() >= 1 && got[0] == true; }, 5s)) << got.dump();
  x.device_move(960, 900);

  // A taller panel, then none, then one that arrives.
  x.set_top_strut(panel, 48);
  XResizeWindow(x.d, panel, 1920, 48);
  XSync(x.d, False);
  EXPECT_TRUE(at(48)) << (w ? std::to_string(w->y) : "no island");
  XDestroyWindow(x.d, panel);
  XSync(x.d, False);
  EXPECT_TRUE(at(0)) << (w ? std::to_string(w->y) : "no island");
  panel = x.top_panel(28);
  EXPECT_TRUE(at(28)) << (w ? std::to_string(w->y) : "no island");
  XDestroyWindow(x.d, panel);
  XSync(x.d, False);
}

TEST_F(Desktop, AWindowOverTheIslandReopensItOnTopAndFullScreenHidesIt) {
  XClient x;
  ASSERT_TRUE(x.d);
  run({"xdotool", "mousemove", "960", "900"});
  auto q = make();
  q->use_port(free_port());
  q->start();
  std::optional<XWindow> first;
  ASSERT_TRUE(wait_until([&] { return (first = island()).has_value(); })) << q->log();
  Window island1 = xid(*first);

  // Something takes the island's place above others, and a normal window goes over it.
  Window cover = x.normal_window("cover", 0, 0, 1920, 300);
  x.set_state(island1, 0, "_NET_WM_STATE_ABOVE");
  x.activate(cover);
  // (The watchdog may be quicker than this look and have taken the island away already.)
  ASSERT_TRUE(wait_until([&] {
    auto s = x.stacking();
    return x.above(cover, island1) || std::find(s.begin(), s.end(), island1) == s.end();
  }, 5s)) << "openbox didn't stack the cover above";

  // The watchdog notices, destroys the island and builds it again, on top.
  std::optional<XWindow> second;
  ASSERT_TRUE(wait_until([&] {
    second = island();
    return second && xid(*second) != island1;
  }, 15s)) << q->log();
  Window island2 = xid(*second);
  EXPECT_TRUE(wait_until([&] { return x.above(island2, cover); }, 5s));
  EXPECT_EQ(count_of(q->log(), "Another window is over the island; reopening it on top.\n"), 1) << q->log();
  EXPECT_EQ(second->x, 720);
  EXPECT_EQ(second->y, 0);
  // Covered again at once: the watchdog rests, so the island stays as it is.
  x.set_state(island2, 0, "_NET_WM_STATE_ABOVE");
  x.activate(cover);
  ASSERT_TRUE(wait_until([&] { return x.above(cover, island2); }, 5s));
  std::this_thread::sleep_for(4s);
  auto still = island();
  ASSERT_TRUE(still);
  EXPECT_EQ(xid(*still), island2);
  EXPECT_EQ(count_of(q->log(), "Another window is over the island"), 1) << q->log();

  // A full-screen window hides the island; closing it shows the island again.
  x.set_state(cover, 1, "_NET_WM_STATE_FULLSCREEN");
  x.activate(cover);
  EXPECT_TRUE(wait_until([&] { return !island().has_value(); }, 8s)) << "the island stayed";
  EXPECT_TRUE(island_window().has_value()) << "hidden, not gone";
  XDestroyWindow(x.d, cover);
  XSync(x.d, False);
  EXPECT_TRUE(wait_until([&] { return island().has_value(); }, 8s)) << q->log();
  // Back at the top centre with its black pill drawn; the picture is kept.
  EXPECT_TRUE(wait_until([&] {
    auto path = shot("island-after-full-screen.png", "600x420+660+0");
    return run({"convert", path, "-format", "%[pixel:p{300,4}]", "info:"}) == "srgb(0,0,0)";
  }, 15s)) << "no island drawn";
}

// The island's needs tag: what it tells about the answer keys.
std::string island_tag(Quellstow& q) {
  json t = q.script("const t = document.querySelector('.tag');"
                    "arguments[arguments.length - 1](t ? t.textContent : '');");
  return t.is_string() ? t.get<std::string>() : t.dump();
}

json keys_payload(std::vector<std::string> held, std::vector<std::string> taken = {}) {
  return json{{"held", held}, {"taken", taken}};
}

TEST_F(Desktop, AnswerKeysAnswerTheFirstAskAndStepAsideForOtherApps) {
  XClient x;
  ASSERT_TRUE(x.d);
  ASSERT_FALSE(recorded_request().empty());
  std::uint16_t port = free_port();
  auto q = make();
  write_config(*q, {{"port", port}, {"answer_keys", true}});
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  ASSERT_TRUE(wait_until([&] { return port_listens(port); })) << q->log();
  listen_to(*q, {"keys", "hotkey", "asks"});

  // Another application holds Ctrl+Alt+N before any ask arrives.
  ASSERT_TRUE(x.grab(XK_n));
  EXPECT_FALSE(x.held_elsewhere(XK_y)) << "nothing is grabbed without an ask";

  HeldAsk first(*q, port, "first");
  json got;
  ASSERT_TRUE(wait_until([&] {
    return (got = heard(*q, "keys")) == json::array({keys_payload({"allow"}, {"deny"})});
  }, 10s)) << got.dump() << q->log();
  EXPECT_TRUE(x.held_elsewhere(XK_y)) << "Ctrl+Alt+Y is the program's now";
  auto state = q->invoke("state");
  EXPECT_EQ(state["ok"]["answer_keys_problem"], "Another app has Ctrl+Alt+N") << state.dump();
  // The island offers only the key the program holds, and says which one is taken.
  std::string tag;
  EXPECT_TRUE(wait_until([&] { return (tag = island_tag(*q)) == "Ctrl+Alt+Y allow · N taken"; }, 10s))
      << tag << q->log();
  EXPECT_TRUE(wait_until([&] { return ask_shows("answer-keys-one-taken.png"); })) << "no ask box drawn";

  // The other application lets go; the next ask tries Ctrl+Alt+N again.
  x.ungrab(XK_n);
  HeldAsk second(*q, port, "second");
  ASSERT_TRUE(wait_until([&] {
    return (got = heard(*q, "keys")).size() == 2 && got[1] == keys_payload({"allow", "deny"});
  }, 10s)) << got.dump();
  EXPECT_TRUE(x.held_elsewhere(XK_n));
  state = q->invoke("state");
  EXPECT_TRUE(state["ok"]["answer_keys_problem"].is_null()) << state.dump();
  EXPECT_TRUE(wait_until([&] { return (tag = island_tag(*q)) == "Ctrl+Alt+Y allow · N deny"; }, 10s))
      << tag;

  // Held down well past the key repeat's delay: one press, which answers the first ask only.
  std::this_thread::sleep_for(600ms);  // a new first ask ignores keys for 400 ms
  run({"xdotool", "keydown", "ctrl+alt+y", "sleep", "1.5", "keyup", "y", "keyup", "ctrl+alt"});
  EXPECT_TRUE(wait_until([&] { return first.finished(); }, 10s)) << q->log();
  std::string answer = read_text(first.answer);
  EXPECT_NE(answer.find("\"behavior\":\"allow\""), std::string::npos) << answer;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard(*q, "hotkey"), json::array({"allow"}));
  EXPECT_FALSE(second.finished()) << "the second ask was answered by a repeat";

  // Quick presses each reach the page: none is merged into another. (A third ask keeps the
  // keys grabbed once the first press has answered the second.)
  HeldAsk third(*q, port, "third");
  ASSERT_TRUE(wait_until([&] {
    json asks = heard(*q, "asks");
    return !asks.empty() && asks.back().size() == 2;
  }, 10s)) << heard(*q, "asks").dump();
  run({"xdotool", "key", "--delay", "0", "ctrl+alt+n", "ctrl+alt+n", "ctrl+alt+n"});
  EXPECT_TRUE(wait_until([&] { return heard(*q, "hotkey").size() >= 4; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard(*q, "hotkey"), json::array({"allow", "deny", "deny", "deny"}));
  EXPECT_TRUE(wait_until([&] { return second.finished(); }, 10s)) << q->log();
  answer = read_text(second.answer);
  EXPECT_NE(answer.find("\"behavior\":\"deny\""), std::string::npos) << answer;

  // Privacy on releases every grab; the ask itself still waits.
  auto privacy = q->invoke("set_setting", json{{"key", "privacy"}, {"value", true}});
  ASSERT_TRUE(privacy.contains("ok")) << privacy.dump();
  EXPECT_TRUE(wait_until([&] { return (got = heard(*q, "keys")).back() == keys_payload({}); }, 5s))
      << got.dump();
  EXPECT_FALSE(x.held_elsewhere(XK_y));
  EXPECT_FALSE(x.held_elsewhere(XK_n));
  EXPECT_FALSE(third.finished());
}

TEST_F(Desktop, AKeyLostToAKeyboardMapChangeLeavesTheHint) {
  XClient x;
  ASSERT_TRUE(x.d);
  std::uint16_t port = free_port();
  auto q = make();
  write_config(*q, {{"port", port}, {"answer_keys", true}});
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log();
  ASSERT_TRUE(wait_until([&] { return port_listens(port); })) << q->log();
  listen_to(*q, {"keys"});
  HeldAsk ask(*q, port, "ask");
  json got;
  ASSERT_TRUE(wait_until([&] {
    return (got = heard(*q, "keys")).size() == 1 && got[0] == keys_payload({"allow", "deny"});
  }, 10s)) << got.dump() << q->log();

  // Another application holds Ctrl+Alt on a key without symbols; then the keyboard map moves
  // Y onto that key, as a layout switch would.
  int low = 0, high = 0;
  XDisplayKeycodes(x.d, &low, &high);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(x.d, static_cast<KeyCode>(low), high - low + 1, &per);
  ASSERT_TRUE(map);
  auto row = [&](int code) { return std::vector<KeySym>(map + (code - low) * per, map + (code - low + 1) * per); };
  int spare = 0;
  for (int code = high; code >= low && !spare; --code) {
    auto r = row(code);
    if (std::all_of(r.begin(), r.end(), [](KeySym s) { return s == NoSymbol; })) spare = code;
  }
  int y = XKeysymToKeycode(x.d, XK_y);
  ASSERT_TRUE(spare && y) << "no free key code";
  std::vector<KeySym> y_row = row(y), empty(static_cast<std::size_t>(per), NoSymbol);
  XFree(map);
  auto set_row = [&](int code, std::vector<KeySym> r) {
    XChangeKeyboardMapping(x.d, code, per, r.data(), 1);
    XSync(x.d, False);
  };
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    set_row(spare, empty);
    set_row(y, y_row);
  }};
  last_x_error = 0;
  XGrabKey(x.d, spare, ControlMask | Mod1Mask, x.root, True, GrabModeAsync, GrabModeAsync);
  XSync(x.d, False);
  ASSERT_EQ(last_x_error, 0);
  set_row(spare, y_row);
  set_row(y, empty);

  // The program gives Y up, tries it once more and says so: in the state and on the island.
  EXPECT_TRUE(wait_until([&] {
    return (got = heard(*q, "keys")).size() >= 2 && got.back() == keys_payload({"deny"}, {"allow"});
  }, 10s)) << got.dump() << q->log();
  auto state = q->invoke("state");
  EXPECT_EQ(state["ok"]["answer_keys_problem"], "Another app has Ctrl+Alt+Y") << state.dump();
  std::string tag;
  EXPECT_TRUE(wait_until([&] { return (tag = island_tag(*q)) == "Ctrl+Alt+N deny · Y taken"; }, 10s))
      << tag;
  XUngrabKey(x.d, spare, ControlMask | Mod1Mask, x.root);
  XSync(x.d, False);
}

}  // namespace
