// The real program on a real (virtual) desktop: Xvfb + openbox + xcompmgr + a session bus, which
// scripts/desktop-session starts for the binary. Windows are checked with xwininfo, xprop and
// xdotool, the tray menu through its D-Bus menu, the page through WebKitWebDriver.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "harness.h"
#include "tests/support/https_testing.h"

namespace {

// ---- Pixels of the screen ------------------------------------------------------------------

// The composited screen at the top centre: the island's window (480x400 at x 720) with a strip
// of bare desktop on each side. Kept as build/test-artifacts/<name>.png and read back as RGB.
struct Shot {
  static constexpr int kLeft = 700, kWidth = 520, kHeight = 400;
  std::string name;
  std::string rgb;
  int at(int x, int y, int c) const {
    return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c]);
  }
  bool valid() const { return rgb.size() == static_cast<std::size_t>(kWidth) * kHeight * 3; }
};

Shot shoot(const std::string& name) {
  fs::create_directories(QS_ARTIFACTS_DIR);
  std::string png = std::string(QS_ARTIFACTS_DIR) + "/" + name + ".png";
  run({"import", "-window", "root", "-crop",
       std::to_string(Shot::kWidth) + "x" + std::to_string(Shot::kHeight) + "+" + std::to_string(Shot::kLeft) + "+0",
       "+repage", png});
  return {name, run({"convert", png, "-depth", "8", "rgb:-"})};
}

struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};

// Where the island's body is: its background is pure black, and nothing else on this
// desktop is.
Box black_box(const Shot& s) {
  Box b{Shot::kWidth, Shot::kHeight, -1, -1};
  for (int y = 0; y < Shot::kHeight; ++y)
    for (int x = 0; x < Shot::kWidth; ++x)
      if (s.at(x, y, 0) <= 8 && s.at(x, y, 1) <= 8 && s.at(x, y, 2) <= 8) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

// Pixels inside the island's body that aren't black: its texts and icons.
int lit_pixels(const Shot& s) {
  Box b = black_box(s);
  int lit = 0;
  for (int y = b.y0 + 4; y <= b.y1 - 4; ++y)
    for (int x = b.x0 + 4; x <= b.x1 - 4; ++x)
      if (s.at(x, y, 0) > 60 || s.at(x, y, 1) > 60 || s.at(x, y, 2) > 60) ++lit;
  return lit;
}

bool shows(const Shot& s, int w, int h) {
  Box b = black_box(s);
  return s.valid() && std::abs(b.w() - w) <= 2 && std::abs(b.h() - h) <= 2;
}

// The island shows a w x h body at the top centre, and nothing else: every pixel beyond the
// reach of its shadow is the bare desktop's, and the shadow is no darker than one layer of
// the page's own (black at 28 % opacity, 24 px blur, 6 px down).
void expect_clean(const Shot& s, int w, int h) {
  SCOPED_TRACE(s.name);
  ASSERT_TRUE(s.valid()) << "no screenshot";
  int bg[3] = {s.at(5, 200, 0), s.at(5, 200, 1), s.at(5, 200, 2)};
  Box body = black_box(s);
  EXPECT_NEAR(body.w(), w, 2) << "the island's black body is " << body.w() << "x" << body.h();
  EXPECT_NEAR(body.h(), h, 2) << "the island's black body is " << body.w() << "x" << body.h();
  EXPECT_NEAR((body.x0 + body.x1) / 2.0, 20 + 240, 2) << "the body isn't at the top centre";
  int stray = 0, darkest = 255;
  std::string first;
  for (int y = 0; y < Shot::kHeight; ++y)
    for (int x = 0; x < Shot::kWidth; ++x) {
      bool in_body = x >= body.x0 && x <= body.x1 && y >= body.y0 && y <= body.y1;
      bool in_reach = x >= body.x0 - 32 && x <= body.x1 + 32 && y <= body.y1 + 36;
      if (in_body) continue;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(s.at(x, y, c) - bg[c]));
      bool fringe = x >= body.x0 - 2 && x <= body.x1 + 2 && y <= body.y1 + 2;  // anti-aliased edge
      if (in_reach) {
        if (!fringe)
          for (int c = 0; c < 3; ++c) darkest = std::min(darkest, s.at(x, y, c) - bg[c]);
      } else if (diff > 2) {
        if (stray++ == 0)
          first = std::to_string(x + Shot::kLeft) + "," + std::to_string(y) + " reads " +
                  std::to_string(s.at(x, y, 0)) + "," + std::to_string(s.at(x, y, 1)) + "," +
                  std::to_string(s.at(x, y, 2));
      }
    }
  EXPECT_EQ(stray, 0) << "pixels beyond the island that aren't the desktop's, the first at " << first
                      << " (desktop " << bg[0] << "," << bg[1] << "," << bg[2] << ")";
  // One layer of the shadow darkens the desktop by 28 % at most; repaints that add up go further.
  EXPECT_GE(darkest, -(bg[0] * 28 + 99) / 100 - 3) << "the shadow is darker than the page's own";
}

// ---- Tests -------------------------------------------------------------------------------

TEST_F(Desktop, StartsWithATokenAnIslandAtTheTopCentreAndATrayMenu) {
  auto q = make();
  q->start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(q->config_file()); })) << q->log();
  auto config = json::parse(read_text(q->config_file()), nullptr, false);
  ASSERT_TRUE(config.is_object()) << read_text(q->config_file());
  EXPECT_TRUE(std::regex_match(config.value("token", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(config.value("port", 0), 47823);

  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  EXPECT_EQ(w->w, 480);
  EXPECT_EQ(w->h, 112);  // the collapsed island's strip
  EXPECT_EQ(w->x, (1920 - 480) / 2);
  EXPECT_EQ(w->y, 0);
  std::string props = run({"xprop", "-id", w->id});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;  // no frame
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Quellstow\""), std::string::npos) << props;
  // 32-bit visual: the page's transparent parts show what lies below.
  EXPECT_NE(run({"xwininfo", "-id", w->id}).find("Depth: 32"), std::string::npos);

  // Click-through: the pointer over the island belongs to whatever lies below it.
  std::string location = run({"xdotool", "mousemove", "960", "200", "sleep", "0.3", "getmouselocation", "--shell"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(location, m, std::regex("WINDOW=(\\d+)")));
  unsigned long under = std::stoul(m[1]);
  std::smatch parent;
  std::string tree = run({"xwininfo", "-tree", "-id", w->id});
  ASSERT_TRUE(std::regex_search(tree, parent, std::regex("Parent window id: (0x[0-9a-f]+)")));
  EXPECT_NE(under, std::stoul(w->id, nullptr, 16));
  EXPECT_NE(under, std::stoul(parent[1], nullptr, 16)) << "the window manager's frame takes the pointer";

  // The tray's menu, as its host would show it.
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
  std::vector<std::string> labels;
  for (auto& i : tray_items(bus)) labels.push_back(i.label);
  ASSERT_GE(labels.size(), 11u);
  EXPECT_EQ(labels[1], "Connect Claude Code");
  EXPECT_EQ(labels[2], "Settings…");
  EXPECT_EQ(labels[3], "Do not disturb");
  EXPECT_EQ(labels.back(), "Quit Quellstow");

  // The island, kept for people to look at.
  // It is taken once the page has drawn the island: the top centre differs from the desktop
  // below the island's window.
  fs::create_directories(QS_ARTIFACTS_DIR);
  std::string shot = std::string(QS_ARTIFACTS_DIR) + "/island.png";
  bool drawn = wait_until([&] {
    run({"import", "-window", "root", "-crop", "600x420+660+0", "+repage", shot});
    auto pixel = [&](const char* at) {
      return run({"convert", shot, "-format", std::string("%[pixel:p{") + at + "}]", "info:"});
    };
    return fs::exists(shot) && pixel("300,4") != pixel("300,300");
  }, 20s);
  EXPECT_TRUE(drawn) << "the page drew nothing at the top centre";
}

// Under a compositor the island's window is see-through: whatever the page doesn't draw shows
// the desktop, through the panel opening and closing and through views that move.
TEST_F(Desktop, TheIslandLeavesNoStalePixelsUnderACompositor) {
  auto q = make();
  std::uint16_t port = free_port();
  q->use_port(port);
  q->start();
  ASSERT_TRUE(wait_until([&] { return island().has_value(); })) << q->log();
  Shot shot;
  auto wait_for = [&](const std::string& name, int w, int h, std::chrono::milliseconds limit = 15s) {
    wait_until([&] { return shows(shot = shoot(name), w, h); }, limit);
  };
  wait_for("island-idle", 120, 28);
  expect_clean(shot, 120, 28);
  // Collapsed, the island's window is a strip at the top; the panel makes it tall.
  auto height = [] { auto w = island(); return w ? w->h : 0; };
  EXPECT_EQ(height(), 112);

  // The pointer over the pill opens the panel; leaving closes it again. Every shot on the way,
  // while the window grows and the panel opens, shows the island and its shadow alone.
  run({"xdotool", "mousemove", "960", "10"});
  int opening = 0;
  ASSERT_TRUE(wait_until([&] {
    shot = shoot("island-panel-opening-" + std::to_string(opening++ % 4));
    Box b = black_box(shot);
    if (b.w() > 0) expect_clean(shot, b.w(), b.h());
    return b.w() >= 400 && b.h() > 100;
  })) << "the panel didn't open";
  EXPECT_EQ(height(), 400);
  // Its size animation (half a second) runs to the end; on a busy machine the screen can keep a
  // frame of it on show for longer.
  std::this_thread::sleep_for(1s);
  wait_for("island-panel-open", 464, 150);
  expect_clean(shot, 464, 150);  // the panel of a program not connected to Claude Code
  // Drawn, not a blank black box: its texts show once its fade-in (a quarter second) is over.
  EXPECT_GT(lit_pixels(shot), 200) << "the open panel is blank";
  run({"xdotool", "mousemove", "960", "700"});
  int closing = 0;
  wait_until([&] {
    shot = shoot("island-panel-closing-" + std::to_string(closing++ % 4));
    Box b = black_box(shot);
    if (b.w() > 0) expect_clean(shot, b.w(), b.h());
    return shows(shot, 120, 28) && height() == 112;
  }, 15s);
  expect_clean(shot, 120, 28);
  EXPECT_EQ(height(), 112) << "the window stayed tall";
  std::this_thread::sleep_for(5s);
  shot = shoot("island-panel-closed-5s");
  expect_clean(shot, 120, 28);

  // An ask: the needs view grows with motion; Claude Code moves on and the view shrinks again.
  std::vector<std::string> events;
  std::ifstream fixture(QS_SOURCE_DIR "/app/src/testdata/claude-code/session-full.jsonl");
  for (std::string line; std::getline(fixture, line);) events.push_back(line);
  auto ask = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.find("\"hook_event_name\": \"PermissionRequest\"") != std::string::npos;
  });
  ASSERT_TRUE(ask != events.end() && ask + 1 != events.end());
  const fs::path request = q->root / "request.json";
  std::ofstream(request) << *ask << "\n";
  Spawned asker = spawn({"sh", "-c", "exec \"$0\" --decide \"$1\" < \"$2\"", QS_RUN_BINARY,
                         std::to_string(port), request.string()},
                        {{"XDG_CONFIG_HOME", q->config_dir.string()}, {"HOME", q->home.string()}},
                        (q->root / "asker.log").string());
  wait_for("island-needs", 400, 56);
  EXPECT_TRUE(shows(shot, 400, 56)) << q->log() << read_text(q->root / "asker.log");
  std::this_thread::sleep_for(1s);  // the view's own motion runs on
  wait_for("island-needs-after-motion", 400, 56);
  expect_clean(shot, 400, 56);
  stop(asker.pid);
  auto config = json::parse(read_text(q->config_file()), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(post_hook(port, config.value("token", ""), *(ask + 1)), 204);
  ASSERT_TRUE(wait_until([&] {
    Box b = black_box(shot = shoot("island-after-ask"));
    return b.w() > 0 && b.w() < 390;
  })) << "the needs view stayed";
  std::this_thread::sleep_for(1s);
  Box after;
  wait_until([&] {
    after = black_box(shot = shoot("island-after-ask"));
    return after.w() > 0 && after.h() <= 40;
  });
  expect_clean(shot, after.w(), after.h());
  EXPECT_LE(after.h(), 40);
}

// With GTK's animations off the page reads reduced motion and draws without motion: while a
// session works (the clock redraws every second) the shadow at the pill's rounded bottom
// corners reads as it does with animations on, never darker (repaints added up).
TEST_F(Desktop, TheShadowReadsTheSameWithReducedMotion) {
  std::vector<std::string> events;
  std::ifstream fixture(QS_SOURCE_DIR "/app/src/testdata/claude-code/session-full.jsonl");
  for (std::string line; std::getline(fixture, line);) events.push_back(line);
  ASSERT_GE(events.size(), 3u);
  // The darkest pixel just outside each bottom corner's curve, in each of a few shots.
  auto corners = [&](bool reduced) -> std::vector<int> {
    auto q = make();
    std::uint16_t port = free_port();
    q->use_port(port);
    if (reduced) {
      fs::create_directories(q->config_dir / "gtk-3.0");
      std::ofstream(q->config_dir / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
    }
    q->start();
    std::string token;
    EXPECT_TRUE(wait_until([&] {
      auto config = json::parse(read_text(q->config_file()), nullptr, false);
      return config.is_object() && !(token = config.value("token", "")).empty() && port_listens(port);
    })) << q->log();
    for (int i = 0; i < 3; ++i) post_hook(port, token, events[i]);  // started, prompted, a tool runs
    Shot shot;
    EXPECT_TRUE(wait_until([&] { return shows(shot = shoot(reduced ? "shadow-reduced" : "shadow-motion"), 300, 36); }))
        << q->log();
    std::vector<int> out;
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1200ms);  // the clock ticks on
      shot = shoot(reduced ? "shadow-reduced" : "shadow-motion");
      Box b = black_box(shot);
      if (b.w() < 200) continue;
      int darkest = 255;
      for (int dx = 0; dx < 4; ++dx)
        for (int dy = 0; dy < 4; ++dy) {
          darkest = std::min({darkest, shot.at(b.x0 + dx, b.y1 - dy, 0), shot.at(b.x1 - dx, b.y1 - dy, 0)});
        }
      out.push_back(darkest);
    }
    return out;
  };
  auto motion = corners(false), reduced = corners(true);
  ASSERT_EQ(motion.size(), 4u);
  ASSERT_EQ(reduced.size(), 4u);
  int lightest_motion = *std::max_element(motion.begin(), motion.end());
  for (int r : reduced) EXPECT_GE(r, *std::min_element(motion.begin(), motion.end()) - 6)
      << "with animations " << ::testing::PrintToString(motion) << ", without " << ::testing::PrintToString(reduced);
  EXPECT_LE(reduced.front(), lightest_motion + 6);
}

TEST_F(Desktop, ThePageLoadsUnderThePolicyAndTalksToTheProgram) {
  auto q = make();
  const auto port = free_port();
  q->use_port(port);
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");
  auto url = http("GET", q->base() + "/session/" + q->session + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["value"], "quellstow://localhost/index.html");

  // The page's own module script ran; an inline script and eval are refused by the policy.
  auto page = q->script(
      "const done = arguments[arguments.length - 1];"
      "const wait = () => document.getElementById('root') && document.getElementById('root').childElementCount + document.getElementById('root').textContent.length > 0"
      "  ? check() : setTimeout(wait, 50);"
      "const check = () => {"
      "  const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
      "  document.head.appendChild(s);"
      "  let evaluated = false; try { evaluated = (0, eval)('1') === 1; } catch (e) {}"
      "  done({label: window.__QUELLSTOW__.label, inline: window.__inline === 1, evaluated,"
      "        scripts: [...document.scripts].map(s => s.type)});"
      "};"
      "wait();");
  EXPECT_EQ(page["label"], "island") << page.dump();
  EXPECT_EQ(page["inline"], false) << page.dump();
  EXPECT_EQ(page["evaluated"], false) << page.dump();

  // A command round trip, and an unknown command's error.
  auto missing = q->invoke("no_such_command");
  EXPECT_EQ(missing["error"], "Command no_such_command not found") << missing.dump();
  auto state = q->invoke("state");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["version"], "0.5.0") << state.dump();

  // An event: "For 1 hour" in the tray changes the settings, and every window hears `state`.
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); }));
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__events = []; window.__QUELLSTOW__.listen('state', p => window.__events.push(p)); done(1);");
  auto hour = tray_item(bus, "For 1 hour");
  ASSERT_TRUE(hour);
  click_tray(bus, hour->id);
  json heard;
  ASSERT_TRUE(wait_until([&] {
    heard = q->script("arguments[arguments.length - 1](window.__events);");
    return heard.is_array() && !heard.empty();
  }, 10s)) << heard.dump();
  EXPECT_GT(heard.back()["quiet_until"].get<std::uint64_t>(), 0u) << heard.dump();
  // A burst of hook events: the last `sessions` the page hears is the newest state, its text
  // beyond ASCII intact.
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__sessions = []; window.__QUELLSTOW__.listen('sessions', p => window.__sessions.push(p)); done(1);");
  const std::string token = json::parse(read_text(q->config_file()), nullptr, false).value("token", "");
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(post_hook(port, token, json{{"session_id", "burst"}, {"hook_event_name", "UserPromptSubmit"},
                                          {"prompt", "Grüße ✓ " + std::to_string(i)}}.dump()),
              204);
  json newest;
  EXPECT_TRUE(wait_until([&] {
    newest = q->script("const s = window.__sessions; arguments[arguments.length - 1](s[s.length - 1] ?? null);");
    return newest.is_array() && newest.size() == 1 && newest[0]["snippet"] == "Grüße ✓ 29";
  }, 10s)) << newest.dump();
  // Hover: once the page has reported its box, the pointer over it makes the island take
  // the pointer and the page hears `hover`; leaving makes it click-through again.
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__hover = []; window.__QUELLSTOW__.listen('hover', p => window.__hover.push(p)); done(1);");
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  EXPECT_TRUE(rect.contains("ok")) << rect.dump();
  run({"xdotool", "mousemove", "960", "10"});
  json hover;
  EXPECT_TRUE(wait_until([&] {
    hover = q->script("arguments[arguments.length - 1](window.__hover);");
    return hover == json::array({true});
  }, 5s)) << hover.dump();
  run({"xdotool", "mousemove", "960", "300"});
  EXPECT_TRUE(wait_until([&] {
    hover = q->script("arguments[arguments.length - 1](window.__hover);");
    return hover == json::array({true, false});
  }, 5s)) << hover.dump();

  // The menu was rebuilt after the broadcast.
  ASSERT_TRUE(wait_until([&] { return tray_item(bus, "Do not disturb until ").has_value(); }, 5s));
  auto off = tray_item(bus, "Off");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->enabled);
}

TEST_F(Desktop, APageMessageNestedDeepIsRefusedAndTheProgramRunsOn) {
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");
  ASSERT_TRUE(wait_until([&] { return q->invoke("state").contains("ok"); }, 30s)) << q->log();
  // A million levels of arrays in one message, sent on the page's own channel: the reader
  // refuses it with an error of its own instead of running out of stack.
  auto sent = q->script(
      "const done = arguments[arguments.length - 1];"
      "const n = 1000000;"
      "window.webkit.messageHandlers.quellstow.postMessage("
      "  '{\"id\":424242,\"cmd\":\"state\",\"args\":{\"a\":' + '['.repeat(n) + ']'.repeat(n) + '}}');"
      "done(true);");
  EXPECT_EQ(sent, true) << sent.dump();
  auto state = q->invoke("state");
  EXPECT_TRUE(state.contains("ok")) << state.dump() << q->log();
  EXPECT_EQ(waitpid(q->app.pid, nullptr, WNOHANG), 0) << q->log();
  // Arguments reach the command as the page sent them, and are judged by its rules.
  json deep = true;
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  auto refused = q->invoke("set_typing", json{{"on", deep}});
  EXPECT_EQ(refused["error"], "invalid args `on` for command `set_typing`: invalid type: sequence, expected a boolean")
      << refused.dump();
}

TEST_F(Desktop, SettingsSwitchOpensOneSettingsWindowAndQuitEndsWithZero) {
  auto q = make();
  q->use_port(free_port());
  q->start({"--settings"});
  std::vector<XWindow> settings;
  ASSERT_TRUE(wait_until([&] { return !(settings = windows_titled("Quellstow settings")).empty(); })) << q->log();
  EXPECT_EQ(settings[0].w, 720);
  // As tall as it fits below the island's strip (72 px) with its frame.
  EXPECT_LE(settings[0].h, 995);
  EXPECT_GE(settings[0].h, 900);

  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
  // "Settings…" again brings the same window back instead of a second one.
  auto item = tray_item(bus, "Settings");
  ASSERT_TRUE(item);
  click_tray(bus, item->id);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows_titled("Quellstow settings").size(), 1u);

  // Closing every window leaves the program running.
  run({"xdotool", "search", "--name", "^Quellstow settings$", "windowclose"});
  ASSERT_TRUE(wait_until([&] { return windows_titled("Quellstow settings").empty(); }));
  EXPECT_EQ(kill(q->app.pid, 0), 0);

  // The menu is read as the tray host would, once it has the item; a menu rebuilt since gives
  // its items new ids, so the item is looked up again until the program has ended.
  int status = -1;
  bool found = false;
  ASSERT_TRUE(wait_until([&] {
    if (waitpid(q->app.pid, &status, WNOHANG) == q->app.pid) return true;
    if (auto quit = tray_item(bus, "Quit Quellstow")) {
      found = true;
      click_tray(bus, quit->id);
    }
    return waitpid(q->app.pid, &status, WNOHANG) == q->app.pid;
  }, 20s)) << (found ? "Quit Quellstow didn't end the program" : "no Quit Quellstow in the tray menu");
  q->app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status << q->log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << q->log();
}

// On a screen too small for the settings window (1366x768, or 1920x1080 at twice the scale) it
// fits the work area with its frame, keeps its width, and its page scrolls: every section, down
// to Check for updates and Connect, can be brought into view.
TEST_F(Desktop, TheSettingsWindowFitsSmallScreensAndEverySectionCanBeReached) {
  struct Case {
    std::string screen;     // empty: this binary's own 1920x1080 desktop
    const char* scale;      // GDK_SCALE
    int screen_w, screen_h, width;  // physical pixels
  };
  for (const Case& c : {Case{"1366x768", nullptr, 1366, 768, 720}, Case{"", "2", 1920, 1080, 1440}}) {
    SCOPED_TRACE(c.screen.empty() ? "1920x1080 at scale 2" : c.screen);
    std::optional<DesktopSession> small;
    if (!c.screen.empty()) {
      small.emplace("x,wm,compositor,bus", c.screen);
      ASSERT_TRUE(small->ok()) << small->error;
    }
    EnvVar scale("GDK_SCALE", c.scale);
    auto q = make();
    q->use_port(free_port());
    q->start({"--settings"}, true);
    ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");

    // The window with its frame inside the screen (openbox keeps no panel, so the work area is
    // the screen).
    // Clear of the island's strip too (the tallest collapsed island and its gap, 72 px), so
    // the island never lies over its title bar.
    int strip = 72 * (c.scale ? std::atoi(c.scale) : 1);
    struct Placed {
      XWindow w;
      int left = 0, right = 0, top = 0, bottom = 0;
      bool inside(const Case& c, int clear) const {
        return w.x - left >= 0 && w.y - top >= clear && w.x + w.w + right <= c.screen_w &&
               w.y + w.h + bottom <= c.screen_h;
      }
    } placed;
    auto find = [&] {
      auto list = windows_titled("Quellstow settings");
      if (list.empty()) return false;
      placed.w = list[0];
      std::string info = run({"xwininfo", "-id", placed.w.id});
      std::smatch x, y;
      if (!std::regex_search(info, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)")) ||
          !std::regex_search(info, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)")))
        return false;
      placed.w.x = std::stoi(x[1]);
      placed.w.y = std::stoi(y[1]);
      std::smatch f;
      std::string extents = run({"xprop", "-id", placed.w.id, "_NET_FRAME_EXTENTS"});
      if (!std::regex_search(extents, f, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) return false;
      placed.left = std::stoi(f[1]), placed.right = std::stoi(f[2]);
      placed.top = std::stoi(f[3]), placed.bottom = std::stoi(f[4]);
      return placed.inside(c, strip);
    };
    EXPECT_TRUE(wait_until(find)) << "the settings window " << placed.w.w << "x" << placed.w.h << " at "
                                  << placed.w.x << "," << placed.w.y << " (frame " << placed.left << ","
                                  << placed.right << "," << placed.top << "," << placed.bottom
                                  << ") doesn't fit the screen\n" << q->log();
    EXPECT_EQ(placed.w.w, c.width);

    // The page, in the settings window's browsing context.
    auto handles = http("GET", q->base() + "/session/" + q->session + "/window/handles");
    ASSERT_TRUE(handles && (*handles)["value"].is_array()) << (handles ? handles->dump() : "no answer");
    bool switched = false;
    for (const auto& handle : (*handles)["value"]) {
      http("POST", q->base() + "/session/" + q->session + "/window", json{{"handle", handle}});
      if (q->script("arguments[arguments.length - 1](window.__QUELLSTOW__.label);") == "settings") {
        switched = true;
        break;
      }
    }
    ASSERT_TRUE(switched) << handles->dump();
    auto page = q->script(
        "const done = arguments[arguments.length - 1];"
        "const wanted = () => [...document.querySelectorAll('h2.s-head, button')]"
        "  .filter(e => e.tagName === 'H2' || /^(Check for updates|Connect)$/.test(e.textContent));"
        "const wait = () => wanted().some(e => e.textContent === 'Connect') ? check() : setTimeout(wait, 50);"
        "const check = () => done({width: innerWidth, height: innerHeight, ratio: devicePixelRatio,"
        "  items: wanted().map(e => { e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect();"
        "    return {text: e.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right}; })});"
        "wait();");
    ASSERT_TRUE(page.contains("items")) << page.dump();
    // The view is no larger than the window, so what it shows is on the screen.
    double ratio = page["ratio"].get<double>();
    EXPECT_LE(page["height"].get<double>() * ratio, placed.w.h + 1) << page.dump();
    EXPECT_LE(page["width"].get<double>() * ratio, placed.w.w + 1) << page.dump();
    std::vector<std::string> seen;
    for (const auto& item : page["items"]) {
      std::string text = item["text"];
      seen.push_back(text);
      EXPECT_GE(item["top"].get<double>(), 0) << text;
      EXPECT_LE(item["bottom"].get<double>(), page["height"].get<double>()) << text;
      EXPECT_GE(item["left"].get<double>(), 0) << text;
      EXPECT_LE(item["right"].get<double>(), page["width"].get<double>()) << text;
    }
    for (const char* wanted : {"Updates", "Check for updates", "Claude Code", "Connect"})
      EXPECT_NE(std::find(seen.begin(), seen.end(), wanted), seen.end()) << wanted << " isn't on the page";
  }
}

TEST_F(Desktop, ASecondCopyRunsOnAndReportsThePort) {
  std::uint16_t port = free_port();
  auto first = make();
  first->use_port(port);
  first->start();
  ASSERT_TRUE(wait_until([&] { return port_listens(port); })) << first->log();

  auto second = make();
  second->use_port(port);
  second->start();
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(second->app.pid)).empty(); })) << second->log();
  auto items = tray_items(bus);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items[0].label.starts_with("Port " + std::to_string(port) +
                                         " is in use. Is Quellstow already running? ("))
      << items[0].label;
  EXPECT_EQ(kill(second->app.pid, 0), 0);
  EXPECT_TRUE(island().has_value());
}

// A program installed from `make package` output finds a newer release on a local update
// server, downloads it, and on the second click installs it: the "current" link moves to the
// new version folder, the old program ends with 0 and the new one starts.
TEST_F(Desktop, AnInstalledProgramUpdatesItselfFromALocalManifest) {
  auto q = make();
  std::uint16_t port = free_port();
  q->use_port(port);
  fs::path release = q->root / "release";
  fs::path prefix = q->home / ".local";
  auto shell = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };

  // The update server: the manifest and whatever package scripts/package made.
  std::mutex lock;
  std::map<std::string, std::string> files;
  TestHttpsServer server([&](const SeenRequest& r) {
    std::lock_guard guard(lock);
    auto it = files.find(r.target);
    if (it == files.end()) return TestAnswer{404, {}, ""};
    return TestAnswer{200, {}, it->second};
  });
  auto package = [&](const std::string& version) {
    std::string cmd = std::string("'") + QS_SOURCE_DIR + "/scripts/package' --build '" + QS_BUILD_DIR +
                      "' --program '" + QS_UPDATE_APP + "' --key '" + QS_UPDATE_KEY + "' --version " + version +
                      " --base-url '" + server.url("/releases") + "' --out '" + (release / version).string() + "'";
    return shell(cmd);
  };
  ASSERT_EQ(package("0.5.0"), 0);
  ASSERT_EQ(package("0.6.0"), 0);
  {
    std::lock_guard guard(lock);
    std::string name = "quellstow-0.6.0-linux-x86_64.tar.gz";
    files["/latest.json"] = read_text(release / "0.6.0" / "latest.json");
    files["/releases/" + name] = read_text(release / "0.6.0" / name);
  }
  // Installed as make install does it.
  ASSERT_EQ(shell(std::string("'") + QS_BUILD_DIR + "/install_package' '" +
                  (release / "0.5.0" / "quellstow-0.5.0-linux-x86_64.tar.gz").string() + "' 0.5.0 '" +
                  prefix.string() + "'"),
            0);
  fs::path root = prefix / "lib" / "quellstow";
  ASSERT_EQ(fs::read_symlink(root / "current"), "0.5.0");

  std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", q->config_dir.string()},
                                         {"CLAUDE_CONFIG_DIR", q->claude_dir.string()},
                                         {"HOME", q->home.string()},
                                         {"XDG_CACHE_HOME", (q->root / "cache").string()},
                                         {"XDG_DATA_HOME", (q->root / "data").string()},
                                         {"QUELLSTOW_UPDATE_URL", server.url("/latest.json")}};
  q->app = spawn({(root / "current" / "quellstow").string()}, env, (q->root / "quellstow.log").string());
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
  // Its web process gives its freed heap back through the extension shipped beside it.
  EXPECT_TRUE(wait_until([&] { return some_process_maps(root / "0.5.0" / "web-extensions" / "quellstow-web.so"); }))
      << q->log();
  // quellstow-run on the PATH goes through the stable link.
  EXPECT_EQ(fs::read_symlink(q->home / ".local" / "bin" / "quellstow-run"), root / "current" / "quellstow-run");

  // The hook lines and the start-at-login entry name the programs through it too.
  auto connect = tray_item(bus, "Connect Claude Code");
  ASSERT_TRUE(connect);
  click_tray(bus, connect->id);
  std::string stable = (root / "current").string() + "/";
  EXPECT_TRUE(wait_until([&] {
    return read_text(q->claude_dir / "settings.json").find(stable + "quellstow-run' --decide") != std::string::npos;
  }, 10s)) << read_text(q->claude_dir / "settings.json");
  auto login = tray_item(bus, "Start at login");
  ASSERT_TRUE(login);
  click_tray(bus, login->id);
  EXPECT_TRUE(wait_until([&] {
    return read_text(q->config_dir / "autostart" / "com.quellstow.app.desktop").find(stable + "quellstow") != std::string::npos;
  }, 10s)) << read_text(q->config_dir / "autostart" / "com.quellstow.app.desktop");

  auto check = tray_item(bus, "Check for updates");
  ASSERT_TRUE(check);
  click_tray(bus, check->id);
  std::optional<TrayItem> restart;
  ASSERT_TRUE(wait_until([&] { return (restart = tray_item(bus, "Restart to update to 0.6.0")).has_value(); }))
      << q->log();
  click_tray(bus, restart->id);

  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(q->app.pid, &status, WNOHANG) == q->app.pid; }, 10s)) << q->log();
  q->app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.6.0");
  EXPECT_TRUE(fs::exists(root / "0.6.0" / "quellstow-run"));

  // The new version runs from its folder and serves the hook port again.
  pid_t started = -1;
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == root / "0.6.0" / "quellstow") started = std::stoi(e.path().filename());
    }
    return started > 0;
  })) << q->log();
  EXPECT_TRUE(wait_until([&] { return port_listens(port); })) << q->log();
  // Ended by its pid; gone once its program file no longer shows (a zombie has none).
  auto running = [&] {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(started) / "exe", ec) == root / "0.6.0" / "quellstow";
  };
  kill(started, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !running(); }, 10s));
  if (running()) kill(started, SIGKILL);
}

// Points the WebDriver session at the program's window whose page text holds `text`; that
// text, or "" when no window shows it.
std::string page_text_with(Quellstow& q, const std::string& text) {
  auto handles = http("GET", q.base() + "/session/" + q.session + "/window/handles");
  if (!handles || !(*handles)["value"].is_array()) return "";
  for (const auto& handle : (*handles)["value"]) {
    http("POST", q.base() + "/session/" + q.session + "/window", json{{"handle", handle}});
    json body = q.script("arguments[arguments.length - 1](document.body.innerText);");
    if (body.is_string() && body.get<std::string>().find(text) != std::string::npos) return body;
  }
  return "";
}

// A copy that can't update itself says why, in the tray and on the settings page, and asks the
// update host nothing, neither by itself nor when clicked: the default build trusts no release
// key; the update test's program has one but runs from the build folder, outside an install.
TEST_F(Desktop, ACopyThatCantUpdateItselfSaysWhyAndAsksNobody) {
  std::atomic<int> asked{0};
  TestHttpsServer server([&](const SeenRequest&) {
    ++asked;
    return TestAnswer{404, {}, ""};
  });
  EnvVar update_url("QUELLSTOW_UPDATE_URL", server.url("/latest.json").c_str());
  struct Case {
    std::string program, note;
  };
  for (const auto& c : std::vector<Case>{{QS_APP_BINARY, "Updates aren't set up in this build"},
                                         {QS_UPDATE_APP, "This copy isn't installed, so it can't update itself"}}) {
    SCOPED_TRACE(c.program);
    auto q = make();
    q->program = c.program;
    q->use_port(free_port());
    q->start({"--settings"}, true);
    ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");
    std::string bus;
    ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
    std::string item_text = "Check for updates (" + c.note + ")";
    std::optional<TrayItem> item;
    ASSERT_TRUE(wait_until([&] { return (item = tray_item(bus, item_text)).has_value(); })) << [&] {
      std::string labels;
      for (const auto& i : tray_items(bus)) labels += i.label + "\n";
      return labels;
    }() << q->log();

    // The settings page's update row: the note under the version, and its button.
    std::string page;
    ASSERT_TRUE(wait_until([&] { return !(page = page_text_with(*q, "Update automatically")).empty(); }))
        << q->log();
    EXPECT_NE(page.find(c.note), std::string::npos) << page;
    EXPECT_EQ(page.find("Checks a minute after starting"), std::string::npos) << page;

    // Clicked in the tray and on the page: still the reason, never "Checking…". On the page the
    // update controls show unavailable beside it.
    click_tray(bus, item->id);
    json clicked = q->script(
        "const done = arguments[arguments.length - 1];"
        "const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Check for updates');"
        "const auto = [...document.querySelectorAll('label')].find(l => l.textContent === 'Update automatically');"
        "if (b) b.click();"
        "done({button: Boolean(b), unavailable: !!b && b.disabled && !!auto && auto.querySelector('input').disabled});");
    EXPECT_EQ(clicked, json({{"button", true}, {"unavailable", true}}));
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_FALSE(tray_item(bus, "Check for updates (Checking"));
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(tray_item(bus, item_text));
    page = page_text_with(*q, "Update automatically");
    EXPECT_NE(page.find(c.note), std::string::npos) << page;
  }
  EXPECT_EQ(asked, 0);
}

// Break reminders in the running program, with break_minutes set to its shortest through the
// settings file: after a minute at the desk the island hears `reminder`, and the command
// answers the same object. (A test of its own: it waits for that minute.)
class BreaksOnTheDesktop : public Desktop {};

TEST_F(BreaksOnTheDesktop, AReminderComesAfterBreakMinutes) {
  auto q = make();
  q->use_port(free_port(), json{{"break_minutes", 1}});
  // The stretch at the desk begins in the program, after this moment: every time below is the
  // program's own (the reminder's sinceMs and atMs), never the test's wait, which a busy machine
  // may stretch at will.
  auto before_start = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");
  auto listening = q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__reminders = []; window.__QUELLSTOW__.listen('reminder', p => window.__reminders.push(p));"
      "window.__QUELLSTOW__.invoke('reminder', {}).then(v => done({ok: v}), e => done({error: String(e)}));");
  ASSERT_TRUE(listening.contains("ok")) << listening.dump();
  EXPECT_TRUE(listening["ok"].is_null()) << listening.dump();
  // Someone works at the desk meanwhile.
  run({"xdotool", "mousemove", "100", "100", "mousemove", "300", "200"});
  json heard;
  ASSERT_TRUE(wait_until([&] {
    heard = q->script("arguments[arguments.length - 1](window.__reminders);");
    return heard.is_array() && !heard.empty();
  }, 180s)) << heard.dump() << q->log();
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  const json& reminder = heard[0];
  ASSERT_TRUE(reminder.is_object()) << heard.dump();
  EXPECT_EQ(reminder.size(), 2u);
  auto since = reminder["sinceMs"].get<std::uint64_t>(), at = reminder["atMs"].get<std::uint64_t>();
  EXPECT_GE(since, before_start);  // the stretch began in this program, at its start
  EXPECT_GE(at - since, 60'000u);  // a whole minute at the desk, by the program's clock
  EXPECT_LT(at - since, 70'000u);  // and not many ticks of its one-second clock later
  auto answer = q->invoke("reminder");
  EXPECT_EQ(answer["ok"], reminder) << answer.dump();
}

}  // namespace
