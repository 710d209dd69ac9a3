// The island's window growing and shrinking on the real screen, read frame by frame from the X
// server, and the pointer around its open panel: what lies beside and below the island is a
// coloured window of this test's own.
#include "harness.h"

#include "x_client.h"

namespace {

constexpr unsigned long kBelowColour = 0x33cc66;  // the window below the island

// The screen's top centre (the island's strip, x 720 to 1200, y 0 to 112) as the X server
// shows it: composited, so this is what the user sees.
struct Frame {
  static constexpr int kLeft = 720, kWidth = 480, kHeight = 112;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * kWidth + x]; }
};

Frame grab(XClient& s) {
  Frame f;
  XImage* image = XGetImage(s.d, s.root, Frame::kLeft, 0, Frame::kWidth, Frame::kHeight, AllPlanes, ZPixmap);
  if (!image) return f;
  f.rgb.resize(static_cast<std::size_t>(Frame::kWidth) * Frame::kHeight);
  for (int y = 0; y < Frame::kHeight; ++y)
    for (int x = 0; x < Frame::kWidth; ++x) f.rgb[y * Frame::kWidth + x] = XGetPixel(image, x, y) & 0xffffff;
  XDestroyImage(image);
  return f;
}

bool black(std::uint32_t p) { return (p >> 16 & 0xff) <= 8 && (p >> 8 & 0xff) <= 8 && (p & 0xff) <= 8; }

// The island is on the screen: the collapsed pill's middle row, beside its icon and clear of its
// rounded ends, is black, as the open panel there is too.
bool island_drawn(const Frame& f) {
  if (f.rgb.empty()) return false;
  int dark = 0;
  for (int x = 186; x < 294; ++x)
    if (x < 226 || x >= 254) dark += black(f.at(x, 14));
  return dark >= 76;
}

// Kept as build/test-artifacts/<name>.png to look at.
void keep(const Frame& f, const std::string& name) {
  std::string ppm = artifact(name + ".ppm");
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << Frame::kWidth << " " << Frame::kHeight << "\n255\n";
    for (auto p : f.rgb) out << char(p >> 16) << char(p >> 8 & 0xff) << char(p & 0xff);
  }
  run({"convert", ppm, artifact(name + ".png")});
  fs::remove(ppm);
}

// The program started with the pointer away, its island drawn, and a coloured window of
// `height` px below the island's window.
void start_over_window(XClient& s, Quellstow& q, std::optional<Window>& id, Window& below, int height) {
  ASSERT_TRUE(s.d);
  s.device_move(960, 900);
  q.use_port(free_port());
  q.start();
  ASSERT_TRUE(wait_until([&] { return (id = island_window()).has_value(); })) << q.log();
  ASSERT_TRUE(wait_until([&] { return island_drawn(grab(s)); }, 20s)) << "no island drawn";
  below = s.normal_window("below the island", 560, 0, 800, height, kBelowColour);
  ASSERT_TRUE(wait_until([&] { return grab(s).at(20, 100) == kBelowColour; }, 10s)) << "no window below";
}

// ---- Tests -----------------------------------------------------------------------------------

// The panel opens and closes over a coloured window: every frame the screen shows meanwhile has
// the island on it, while its window grows to 400 px, while it shrinks back to the strip, and
// when the pointer comes back as it shrinks.
TEST_F(Desktop, ThePanelOpensAndClosesWithoutTheIslandVanishing) {
  XClient s;
  auto q = make();
  std::optional<Window> id;
  Window below = 0;
  start_over_window(s, *q, id, below, 300);
  if (HasFatalFailure()) return;

  // Frames until `done` holds and for a second after (what the window manager, the compositor
  // and the page do then), each checked; the first without the island is kept. For a failure,
  // when the frames without the island came (from the watch's start) and the window's height
  // then.
  auto watch = [&](const std::string& name, const std::function<bool()>& done) {
    int frames = 0, missing = 0;
    std::string when;
    std::optional<std::chrono::steady_clock::time_point> over;
    auto start = std::chrono::steady_clock::now();
    auto limit = start + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      Frame f = grab(s);
      ++frames;
      if (!island_drawn(f)) {
        if (missing++ == 0) keep(f, name + "-without-island");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        when += " " + std::to_string(ms.count()) + " ms (" + std::to_string(s.height(*id)) + " px)";
      }
      if (!over && done()) over = std::chrono::steady_clock::now();
      if (over && std::chrono::steady_clock::now() - *over > 1s) break;
    }
    EXPECT_TRUE(over.has_value()) << name << " never ended";
    EXPECT_EQ(missing, 0) << name << ": " << missing << " of " << frames << " frames show no island, at" << when
                          << "\n" << q->log();
    keep(grab(s), name + "-after");
  };
  // The pointer onto the pill: the window grows and the panel opens (black far beside and below
  // the pill, at the panel's left side).
  s.device_move(960, 20);
  watch("island-opening", [&] { return s.height(*id) == 400 && black(grab(s).at(30, 60)); });
  ASSERT_EQ(s.height(*id), 400);
  // Away: the panel closes and the window shrinks back to the strip.
  s.device_move(960, 700);
  watch("island-closing", [&] { return s.height(*id) == 112; });
  EXPECT_EQ(s.height(*id), 112);
  // Open again, away, and back over the pill the moment the window has shrunk: it grows again
  // at once, before the strip's first frame may be drawn.
  s.device_move(960, 20);
  ASSERT_TRUE(wait_until([&] { return s.height(*id) == 400 && black(grab(s).at(30, 60)); }));
  s.device_move(960, 700);
  bool back = false;
  watch("island-back-while-shrinking", [&] {
    if (!back && s.height(*id) == 112) {
      s.device_move(960, 20);
      back = true;
    }
    return back && s.height(*id) == 400 && black(grab(s).at(30, 60));
  });
  EXPECT_EQ(s.height(*id), 400);
}

// "Hide when there are no sessions": the panel open over the last session's pill, the session
// ends and the pointer leaves. The page then draws nothing at all, and the window's shrink to
// the strip holds its painting only until the page has drawn at that size (the program's own
// line says when and why the hold ended): no slice of the old panel stays on the screen.
TEST_F(Desktop, AClosingPanelOfAnIslandHiddenWhenIdleLeavesNoSliceBehind) {
  XClient s;
  ASSERT_TRUE(s.d);
  s.device_move(960, 900);
  auto q = make();
  std::uint16_t port = free_port();
  q->use_port(port, json{{"hide_when_idle", true}});
  q->start({"--automation"});  // the holds' lines
  std::optional<Window> id;
  ASSERT_TRUE(wait_until([&] { return (id = island_window()).has_value(); })) << q->log();
  Window below = s.normal_window("below the island", 560, 0, 800, 300, kBelowColour);
  ASSERT_TRUE(wait_until([&] { return grab(s).at(20, 100) == kBelowColour; }, 10s)) << "no window below";
  std::string token;
  ASSERT_TRUE(wait_until([&] {
    token = json::parse(read_text(q->config_file()), nullptr, false).value("token", "");
    return !token.empty();
  }));
  auto hook = [&](const json& body) { return post_hook(port, token, body.dump()); };
  ASSERT_EQ(hook({{"session_id", "last"}, {"cwd", q->home.string()}, {"hook_event_name", "UserPromptSubmit"},
                  {"prompt", "Tidy up"}}),
            204);
  ASSERT_TRUE(wait_until([&] { return island_drawn(grab(s)); }, 20s)) << "no pill for the session";

  s.device_move(960, 20);
  ASSERT_TRUE(wait_until([&] { return s.height(*id) == 400 && black(grab(s).at(30, 60)); }, 20s))
      << "the panel didn't open";
  // The program's line for each hold of a shrink to the strip: how long, and why it ended.
  auto shrinks = [&] {
    std::string log = q->log();
    std::regex held("held its painting (\\d+) ms, to 112 px high: ([^.]*)\\.");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::sregex_iterator it(log.begin(), log.end(), held), end; it != end; ++it)
      out.emplace_back((*it)[1], (*it)[2]);
    return out;
  };
  std::size_t before = shrinks().size();
  // The session ends (the page now draws nothing; it may close the panel at once), the pointer
  // leaves.
  ASSERT_EQ(hook({{"session_id", "last"}, {"cwd", q->home.string()}, {"hook_event_name", "SessionEnd"},
                  {"reason", "exit"}}),
            204);
  s.device_move(960, 700);
  ASSERT_TRUE(wait_until([&] { return s.height(*id) == 112; }, 20s)) << "the window stayed tall";
  // The hold of that shrink ended: when and why, by the program's own clock.
  std::pair<std::string, std::string> ended;
  ASSERT_TRUE(wait_until([&] {
    auto all = shrinks();
    if (all.size() <= before) return false;
    ended = all[before];
    return true;
  }, 20s)) << q->log();
  EXPECT_EQ(ended.second, "the page drew at that size") << "after " << ended.first << " ms";
  // What the screen shows after it: the window below (under its title), with no part of the
  // panel over it.
  Frame f;
  EXPECT_TRUE(wait_until([&] {
    f = grab(s);
    return f.at(30, 60) == kBelowColour && f.at(240, 60) == kBelowColour && f.at(450, 100) == kBelowColour;
  }, 10s)) << "a slice of the panel stays on the screen";
  keep(f, "island-hidden-after-panel");
  XDestroyWindow(s.d, below);
}

// With the panel open, a click 8 px below it (inside the island's window, outside the page's
// box) reaches the window below, and the panel closes.
TEST_F(Desktop, ClicksJustBelowTheOpenPanelReachTheWindowBelow) {
  XClient s;
  auto q = make();
  std::optional<Window> id;
  Window below = 0;
  start_over_window(s, *q, id, below, 600);
  if (HasFatalFailure()) return;

  s.device_move(960, 20);
  // The open panel's bottom edge, read down its left side (clear of its texts).
  int bottom = 0;
  auto panel_bottom = [&] {
    XImage* image = XGetImage(s.d, s.root, 750, 0, 1, 400, AllPlanes, ZPixmap);
    if (!image) return 0;
    int y = 40;
    while (y < 400 && black(XGetPixel(image, 0, y) & 0xffffff)) ++y;
    XDestroyImage(image);
    return y;
  };
  // Open, and done growing (its size animation): the same bottom for half a second.
  ASSERT_TRUE(wait_until([&] {
    int now = panel_bottom();
    bool still = now > 100 && now == bottom;
    bottom = now;
    if (!still) return false;
    std::this_thread::sleep_for(500ms);
    return panel_bottom() == bottom;
  }, 20s)) << "the panel didn't open";
  ASSERT_EQ(s.height(*id), 400);
  ASSERT_LT(bottom + 8, 400);
  s.pressed(below);

  // 8 px below the panel, a small move as a hand makes it, then clicks. On a busy machine the
  // screen can show one frame of the panel's growth for longer than the half second above, while
  // the page has its panel at full size: the pointer goes down with the panel as long as the
  // panel is drawn lower, so it ends 8 px below the panel the page has.
  int pointer_y = bottom + 8;
  s.device_move(960, pointer_y);
  s.device_move(961, pointer_y);
  int clicks = 0;
  bool through = wait_until([&] {
    if (int drawn = panel_bottom(); drawn + 8 > pointer_y && drawn + 8 < 400) {
      pointer_y = drawn + 8;
      s.device_move(961, pointer_y);
    }
    ++clicks;
    s.click();
    return s.pressed(below);
  }, 10s, 200ms);
  // What stood in the way, for a failure: the island's input shape and size, the panel as
  // drawn, and the window the pointer is over.
  auto state = [&] {
    std::string text = "panel drawn down to " + std::to_string(panel_bottom()) + "; input shape:";
    for (const XRectangle& r : s.input_shape(*id))
      text += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
              std::to_string(r.height);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(s.d, s.root, &root, &child, &rx, &ry, &wx, &wy, &mask);
    return text + "; height " + std::to_string(s.height(*id)) + "; pointer at " + std::to_string(rx) + "," +
           std::to_string(ry) + " over " + std::to_string(child) + " (island " + std::to_string(*id) +
           ", below " + std::to_string(below) + ")";
  };
  EXPECT_TRUE(through) << "none of " << clicks << " clicks reached the window below; " << state() << "\n"
                       << q->log();
  Frame f = grab(s);
  keep(f, "island-click-below-panel");
  // The panel closed, the window shrank back to the strip, and the pill is there.
  EXPECT_TRUE(wait_until([&] { return s.height(*id) == 112; }, 10s)) << "the window stayed tall";
  EXPECT_TRUE(wait_until([&] { return island_drawn(f = grab(s)) && !black(f.at(30, 60)); }, 10s));
  keep(f, "island-after-click-below-panel");
}

// Under a panel at the screen's top, the settings window opened at the start (`--settings`, as
// the island finds its place below the panel) has its frame below the island's strip (its
// tallest collapsed box and gap, 72 px at scale 1), at the scale GDK_SCALE gives too.
TEST_F(Desktop, TheSettingsWindowOpensBelowTheIslandsStripUnderATopPanel) {
  XClient s;
  ASSERT_TRUE(s.d);
  Window panel = s.top_panel(28);
  for (const char* scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("GDK_SCALE=") + scale);
    EnvVar gdk_scale("GDK_SCALE", scale);
    auto q = make();
    q->use_port(free_port());
    q->start({"--settings"});
    std::optional<XWindow> w;
    ASSERT_TRUE(wait_until([&] { return (w = island()).has_value() && w->y == 28; })) << q->log();
    int strip_end = w->y + 72 * std::atoi(scale);
    int frame_top = -1;
    auto below_strip = [&] {
      auto list = windows_titled("Quellstow settings");
      if (list.empty()) return false;
      std::string info = run({"xwininfo", "-id", list[0].id});
      std::string extents = run({"xprop", "-id", list[0].id, "_NET_FRAME_EXTENTS"});
      std::smatch y, f;
      if (!std::regex_search(info, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)")) ||
          !std::regex_search(extents, f, std::regex("= \\d+, \\d+, (\\d+), \\d+")))
        return false;
      frame_top = std::stoi(y[1]) - std::stoi(f[1]);
      return frame_top >= strip_end;
    };
    EXPECT_TRUE(wait_until(below_strip)) << "the settings window's frame starts at " << frame_top
                                         << ", in the island's strip (down to " << strip_end << ")";
    // It stays there.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(below_strip()) << frame_top;
    keep(grab(s), std::string("settings-below-strip-scale-") + scale);
  }
  XDestroyWindow(s.d, panel);
}

}  // namespace
