// The null backend's desktop as tests script it: what platform.h reports follows the script,
// what the program does is recorded, and every wait ends on what it waits for.
#include "platform/null/script.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/support.h"

namespace {

namespace null = platform::null;

TEST(NullDesktop, WindowsAreRecordsOfWhatWasAsked) {
  null::FreshDesktop fresh;
  auto id = platform::create_window(nullptr, {.label = "island", .visible = false});
  ASSERT_TRUE(id);
  // A second create_window with a label already in the records fails. The first one was made with
  // visible false, so its shown flag comes only from the show_window call below.
  EXPECT_FALSE(platform::create_window(nullptr, {.label = "island"}));
  EXPECT_EQ(platform::window_id(nullptr, "island"), *id);
  ASSERT_TRUE(platform::show_window(nullptr, "island"));
  ASSERT_TRUE(platform::move_window(nullptr, "island", 10, 20));
  ASSERT_TRUE(platform::set_input_region(nullptr, "island", platform::InputBox{1, 2, 3, 4}));
  ASSERT_TRUE(platform::resize_window(nullptr, "island", 480, 112));
  // Calls that name a label with no record fail rather than make a record.
  EXPECT_FALSE(platform::show_window(nullptr, "settings"));
  EXPECT_FALSE(platform::resize_window(nullptr, "settings", 480, 112));
  // snapshot hands back a copy, so these checks read the record as it stands here. input is doubly
  // optional: the outer one says a region was set, the inner one that it wasn't click-through.
  auto island = null::snapshot().windows.at("island");
  EXPECT_TRUE(island.shown);
  EXPECT_EQ(island.place->x, 10);
  EXPECT_EQ((*island.input)->w, 3);
  EXPECT_EQ(island.size->height, 112);
  null::script([](null::Desktop& d) { d.pointer = platform::Point{15, 25}; });
  // The pointer is scripted at (15, 25) and the island was moved to (10, 20); the test expects the
  // reported window corner to be the recorded move, so y is 20.
  auto over = platform::pointer_over_window(*id);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->window.y, 20);
  platform::destroy_window(nullptr, "island");
  // destroy_window drops the record, so the label no longer yields an id.
  EXPECT_FALSE(platform::window_id(nullptr, "island").has_value());
}

TEST(NullDesktop, TheLoopRunsSetUpAndEndsOnRequest) {
  null::FreshDesktop fresh;
  // Before run_shell has marked itself running, request_exit finds no loop and sets no code.
  EXPECT_FALSE(platform::request_exit(nullptr, 1));  // no loop runs
  int ran = 0;
  std::thread ender([] {
    // The ender waits until the loop is marked running, because an earlier request would return
    // false and leave the loop waiting with no end.
    wait_until([] { return null::snapshot().shell_running; });
    EXPECT_TRUE(platform::request_exit(nullptr, 3));
  });
  // The loop's result is the code request_exit gave (3), and setup runs exactly once before the
  // loop waits.
  EXPECT_EQ(platform::run_shell(nullptr, [&]() -> std::expected<void, std::string> {
              ++ran;
              return {};
            }),
            3);
  ender.join();
  EXPECT_EQ(ran, 1);
  // Once run_shell has taken the code it has cleared shell_running, so a later request finds no
  // loop again.
  EXPECT_FALSE(platform::request_exit(nullptr, 1));
}

TEST(NullDesktop, WhatTheDesktopReportsFollowsTheScript) {
  null::FreshDesktop fresh;
  null::script([](null::Desktop& d) {
    d.active = 7;
    d.active_fullscreen = true;
    d.clients = {{.id = 7, .pid = 70, .title = "term"}};
    d.idle_ms = 5000;
  });
  EXPECT_EQ(platform::active_window(), 7u);
  EXPECT_TRUE(platform::active_window_fullscreen());
  EXPECT_TRUE(platform::is_window(7));
  // A listed client comes forward because windows_come_forward starts true. Window 8 fails because
  // no client has that id.
  EXPECT_TRUE(platform::bring_window_forward(7));
  EXPECT_FALSE(platform::bring_window_forward(8));  // not a client
  EXPECT_EQ(platform::input_idle_ms(), 5000u);
  ASSERT_TRUE(platform::primary_monitor(nullptr));
  // Without a display: nothing to report, and what needs one fails.
  null::script([](null::Desktop& d) { d.display = false; });
  // With display false, each query falls back to its empty answer, and what needs a display fails
  // with an error.
  EXPECT_FALSE(platform::active_window_fullscreen());
  EXPECT_TRUE(platform::list_client_windows().empty());
  EXPECT_EQ(platform::input_idle_ms(), 0u);
  EXPECT_FALSE(platform::primary_monitor(nullptr));
  EXPECT_FALSE(platform::open_desktop_watch());
  EXPECT_FALSE(platform::open_key_grabs());
  EXPECT_EQ(platform::copy_to_clipboard("x").error(), "There's no display to copy to");
}

TEST(NullDesktop, DesktopWaitsEndOnAChangeAWakeUpOrTheTimeOut) {
  null::FreshDesktop fresh;
  auto watch = platform::open_desktop_watch();
  ASSERT_TRUE(watch);
  auto wakeup = platform::make_wakeup();
  ASSERT_TRUE(wakeup);
  // A zero timeout reports only what is pending, and nothing is pending yet.
  auto nothing = platform::wait_for_desktop(*watch, 0, *wakeup);
  EXPECT_FALSE(nothing.input || nothing.windows || nothing.woken || nothing.closed);

  std::thread other([&] { platform::signal_wakeup(*wakeup); });
  // A timeout of -1 waits without end; the other thread's signal_wakeup is what ends it.
  auto woken = platform::wait_for_desktop(*watch, -1, *wakeup);
  other.join();
  EXPECT_TRUE(woken.woken);
  // The earlier wait took the wake-up, so a zero wait no longer sees it.
  EXPECT_FALSE(platform::wait_for_desktop(*watch, 0, *wakeup).woken);  // cleared

  std::thread mover([] { null::script([](null::Desktop& d) { d.changes.windows = true; }); });
  // script wakes every wait, and the pending windows change is what this wait reports; woken stays
  // false because no wake-up was signalled.
  auto moved = platform::wait_for_desktop(*watch, -1, *wakeup);
  mover.join();
  EXPECT_TRUE(moved.windows);
  EXPECT_FALSE(moved.woken);
}

TEST(NullDesktop, KeysHeldElsewhereFailAndOnlyGrabbedPressesCount) {
  null::FreshDesktop fresh;
  null::script([](null::Desktop& d) { d.taken_keys = {'Y'}; });
  auto grabs = platform::open_key_grabs();
  ASSERT_TRUE(grabs);
  // 'Y' is taken, and the test expects the lowercase 'y' to meet it. It also expects the key to be
  // recorded in uppercase, as 'n' becomes 'N' below.
  EXPECT_FALSE(platform::grab_ctrl_alt_key(*grabs, 1, 'y'));
  EXPECT_TRUE(platform::grab_ctrl_alt_key(*grabs, 2, 'n'));
  EXPECT_TRUE(platform::grab_ctrl_alt_key(*grabs, 3, '1'));
  EXPECT_EQ(null::snapshot().grabbed, (std::map<int, char>{{2, 'N'}, {3, '1'}}));
  auto wakeup = platform::make_wakeup();
  ASSERT_TRUE(wakeup);
  std::thread presser([] {
    null::script([](null::Desktop& d) {
      d.presses = {1, 2, 2};
      d.lost_keys = {3};
    });
  });
  auto got = platform::wait_for_keys(*grabs, *wakeup);
  presser.join();
  // Key id 1 was never grabbed, so its press is dropped. Both presses of id 2 count, one entry
  // each.
  EXPECT_EQ(got.pressed, (std::vector<int>{2, 2}));
  EXPECT_EQ(got.lost, std::vector<int>{3});
  // The lost grab of id 3 is no longer held, so only id 2 stays in grabbed.
  EXPECT_EQ(null::snapshot().grabbed, (std::map<int, char>{{2, 'N'}}));
  platform::signal_wakeup(*wakeup);
  // With nothing pending, the signalled wake-up ends the key wait and is reported as woken.
  EXPECT_TRUE(platform::wait_for_keys(*grabs, *wakeup).woken);
}

TEST(NullDesktop, AWatcherReadsThePlayersOnlyAfterTheySignal) {
  null::FreshDesktop fresh;
  auto watcher = platform::open_media_watcher(1000);
  ASSERT_TRUE(watcher);
  null::set_players({{.id = "a", .status = "Playing", .title = "One"}});
  // set_players raised the media signal, so even a zero wait sees it.
  EXPECT_TRUE(platform::wait_for_media_signal(**watcher, 0));
  auto first = platform::watched_media_players(**watcher, 1000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // The watcher stamps each read player with a read time, so read_at_ms is no longer 0.
  EXPECT_NE(first->front().read_at_ms, 0u);
  // A change kept quiet isn't read; a signalled one ends the wait and is.
  null::script([](null::Desktop& d) { d.players[0].title = "Quiet"; });
  // Changing players through script raises no media signal, so the 50 ms wait ends false.
  EXPECT_FALSE(platform::wait_for_media_signal(**watcher, 50));
  EXPECT_EQ(platform::watched_media_players(**watcher, 1000)->front().title, "One");
  // The watcher answered from what it read before, so the quiet title stays "One" and the read
  // count stays 1.
  EXPECT_EQ(null::snapshot().player_reads, 1);
  std::thread player([] { null::set_players({{.id = "a", .status = "Paused", .title = "Two"}}); });
  // The generous timeout only bounds the wait: set_players on the other thread signals, and that
  // ends the wait at once.
  EXPECT_TRUE(platform::wait_for_media_signal(**watcher, 60'000));
  player.join();
  EXPECT_EQ(platform::watched_media_players(**watcher, 1000)->front().title, "Two");
  EXPECT_EQ(null::snapshot().player_reads, 2);
}

}  // namespace
