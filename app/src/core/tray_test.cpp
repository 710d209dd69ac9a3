/*
 * Tests the tray menu and its clicks against a SharedState on a recording app, whose emitted
 * events can be taken and checked. Menu tests build the menu from hand-set state and look entries
 * up by id. The ConnectToggle fixture points the hook settings folder at a temporary directory so
 * set_connected writes real files; click tests call handle_tray_menu and read the config value
 * back.
 */
#include "core/tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "state/state.h"
#include "core/wiring.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using Kind = platform::MenuEntry::Kind;

namespace {

// Each test gets its own state on a recording app, with its calls wired by install_set_up_calls.
std::shared_ptr<SharedState> make_shared_state() {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  install_set_up_calls(*shared);
  return shared;
}

// Looks one level deep, top-level entries then their children; a missing id records a test failure
// and returns a static default entry so the caller's checks can still run.
const platform::MenuEntry& find(const std::vector<platform::MenuEntry>& menu, std::string_view id) {
  for (const auto& e : menu) {
    if (e.id == id) return e;
    for (const auto& c : e.children)
      if (c.id == id) return c;
  }
  static platform::MenuEntry none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

}  // namespace

// Kinds and ids are checked by position; separators and the submenu have empty ids.
TEST(TrayMenu, HasTheTenEntriesInOrder) {
  auto shared = make_shared_state();
  auto menu = build_tray_menu(*shared);
  ASSERT_EQ(menu.size(), 10u);
  std::vector<Kind> kinds;
  std::vector<std::string> ids;
  for (const auto& e : menu) kinds.push_back(e.kind), ids.push_back(e.id);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Item, Kind::Separator, Kind::Item, Kind::Item,
                                      Kind::Submenu, Kind::Item, Kind::Check, Kind::Check,
                                      Kind::Separator, Kind::Item}));
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "connect", "settings", "", "update",
                                           "autostart", "auto-update", "", "quit"}));
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[3].text, "Settings…");
  EXPECT_EQ(menu[6].text, "Start at login");
  EXPECT_FALSE(menu[6].checked);
  EXPECT_EQ(menu[7].text, "Update automatically");
  EXPECT_TRUE(menu[7].checked);  // auto_update defaults to on
  EXPECT_EQ(menu[9].text, "Quit Quellstow");
  ASSERT_EQ(menu[4].children.size(), 3u);
  EXPECT_EQ(menu[4].children[0].text, "For 1 hour");
  EXPECT_EQ(menu[4].children[1].text, "For 4 hours");
}

TEST(TrayMenu, StatusLineAndConnectItemFollowTheState) {
  struct Case {
    std::optional<std::string> problem;
    bool connected;
    std::string status, connect;
  } cases[] = {
      {std::nullopt, false, "Not connected to Claude Code", "Connect Claude Code"},
      {std::nullopt, true, "Connected to Claude Code", "Disconnect Claude Code"},
      {"Port 1 is in use. Is Quellstow already running? (x)", true,
       "Port 1 is in use. Is Quellstow already running? (x)", "Disconnect Claude Code"},
      {"Couldn't write settings.json", false, "Couldn't write settings.json", "Connect Claude Code"},
  };
  // A fresh state per case keeps one case's problem or connection from leaking into the next.
  for (const auto& c : cases) {
    auto shared = make_shared_state();
    shared->problem.value = c.problem;
    shared->connected.value = c.connected;
    auto menu = build_tray_menu(*shared);
    EXPECT_EQ(find(menu, "status").text, c.status);
    EXPECT_EQ(find(menu, "connect").text, c.connect);
  }
}

TEST(TrayMenu, DoNotDisturbTitleAndOffItem) {
  auto shared = make_shared_state();
  // Both 0 and an end one second in the past count as not quiet.
  for (std::uint64_t until : {std::uint64_t{0}, now_ms() - 1000}) {
    shared->config.value.quiet_until = until;
    auto menu = build_tray_menu(*shared);
    EXPECT_EQ(menu[4].text, "Do not disturb");
    EXPECT_FALSE(find(menu, "quiet-off").enabled);
  }
  std::uint64_t until = now_ms() + 3'600'000;
  shared->config.value.quiet_until = until;
  auto menu = build_tray_menu(*shared);
  EXPECT_EQ(menu[4].text, "Do not disturb until " + format_local_hhmm(until, local_offset_minutes()));
  // The time part is always two-digit hours and minutes, so the title has a fixed length whatever
  // the local zone.
  EXPECT_EQ(menu[4].text.size(), std::string("Do not disturb until 00:00").size());
  EXPECT_TRUE(find(menu, "quiet-off").enabled);
}

TEST(TrayMenu, UpdateItemPrefersThePendingVersion) {
  struct Case {
    std::optional<std::string> pending, note;
    std::string text;
  } cases[] = {
      {"0.6.0", "Up to date", "Restart to update to 0.6.0"},
      {std::nullopt, "Up to date", "Check for updates (Up to date)"},
      {std::nullopt, std::nullopt, "Check for updates"},
  };
  for (const auto& c : cases) {
    auto shared = make_shared_state();
    // A pending version wins over a note; the note shows only when nothing is pending.
    if (c.pending) shared->pending_update.value = PendingUpdate{*c.pending};
    shared->update_note.value = c.note;
    EXPECT_EQ(find(build_tray_menu(*shared), "update").text, c.text);
  }
}

// Members are initialized in declaration order: temp, then dir from it, then CLAUDE_CONFIG_DIR
// pointed at dir/claude, where the hook rewrite writes settings.json; reordering them would read
// dir before it is set.
class ConnectToggle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "config");
    shared = make_shared_state();
    shared->config_path = dir / "config" / "config.json";
    shared->config.value.token = "0123456789abcdef0123456789abcdef";
  }
  // Takes every emitted event, so each call also clears what earlier steps sent.
  bool state_emitted() {
    for (const auto& e : platform::take_emitted(shared->app))
      if (e.event == "state") return true;
    return false;
  }
  TempDir temp{"qs-tray"};
  fs::path dir = temp.path;
  EnvVar claude_dir{"CLAUDE_CONFIG_DIR", (dir / "claude").c_str()};
  std::shared_ptr<SharedState> shared;
};

// With no settings file, a disconnect still writes one holding an empty object, and the old
// problem is cleared.
TEST_F(ConnectToggle, DisconnectWithoutSettingsFileWritesAnEmptyOne) {
  shared->connected.value = true;
  shared->problem.value = "old problem";
  set_connected(*shared, false);
  std::ifstream in(dir / "claude" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{}\n");
  EXPECT_FALSE(shared->connected.value);
  EXPECT_EQ(shared->problem.value, std::nullopt);
  EXPECT_TRUE(state_emitted());
}

// Unparseable settings: the file stays byte for byte, no backup is made, connected stays false and
// the problem is a non-empty text.
TEST_F(ConnectToggle, AFailedConnectKeepsTheFileAndReportsTheProblem) {
  fs::create_directories(dir / "claude");
  std::ofstream(dir / "claude" / "settings.json") << "{ not json";
  set_connected(*shared, true);
  EXPECT_FALSE(shared->connected.value);
  ASSERT_TRUE(shared->problem.value);
  EXPECT_FALSE(shared->problem.value->empty());
  EXPECT_FALSE(fs::exists(dir / "claude" / "settings.json.quellstow-bak"));
  std::ifstream in(dir / "claude" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{ not json");
  EXPECT_TRUE(state_emitted());
}

TEST_F(ConnectToggle, ConnectsThenTheMenuSaysSo) {
  set_connected(*shared, true);
  EXPECT_TRUE(shared->connected.value);
  EXPECT_EQ(shared->problem.value, std::nullopt);
  EXPECT_EQ(find(build_tray_menu(*shared), "connect").text, "Disconnect Claude Code");
  std::ifstream in(dir / "claude" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("quellstow-run"), std::string::npos);
}

// The result is bounded by now taken before and after the click, so it must lie one hour past the
// click even though the old end was four hours away.
TEST(TrayClicks, QuietForAnHourReplacesTheOldEnd) {
  auto shared = make_shared_state();
  TempDir dir("qs-tray-quiet");
  shared->config_path = dir.path / "config.json";
  shared->config.value.quiet_until = now_ms() + 4 * 3'600'000;
  std::uint64_t before = now_ms();
  handle_tray_menu(shared, "quiet-1");
  std::uint64_t until = shared->config.value.quiet_until;
  EXPECT_GE(until, before + 3'600'000);
  EXPECT_LE(until, now_ms() + 3'600'000);
  handle_tray_menu(shared, "quiet-off");
  EXPECT_EQ(shared->config.value.quiet_until, 0u);
  // The status line and the separators do nothing.
  Config config = shared->config.value;
  handle_tray_menu(shared, "status");
  handle_tray_menu(shared, "");
  EXPECT_EQ(shared->config.value, config);
}
