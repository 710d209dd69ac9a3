// The real program on a real (virtual) desktop: Xvfb + openbox + xcompmgr + a session bus,
// started here on a free display and ended by pid. Windows are checked with xwininfo, xprop
// and xdotool, the tray menu through its D-Bus menu, the page through WebKitWebDriver.
#include "harness.h"

namespace {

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
  EXPECT_EQ(w->h, 400);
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

TEST_F(Desktop, ThePageLoadsUnderThePolicyAndTalksToTheProgram) {
  auto q = make();
  q->use_port(free_port());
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

TEST_F(Desktop, SettingsSwitchOpensOneSettingsWindowAndQuitEndsWithZero) {
  auto q = make();
  q->use_port(free_port());
  q->start({"--settings"});
  std::vector<XWindow> settings;
  ASSERT_TRUE(wait_until([&] { return !(settings = windows_titled("Quellstow settings")).empty(); })) << q->log();
  EXPECT_EQ(settings[0].w, 720);
  EXPECT_EQ(settings[0].h, 995);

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

  auto quit = tray_item(bus, "Quit Quellstow");
  ASSERT_TRUE(quit);
  click_tray(bus, quit->id);
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(q->app.pid, &status, WNOHANG) == q->app.pid; }, 10s));
  q->app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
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

}  // namespace
