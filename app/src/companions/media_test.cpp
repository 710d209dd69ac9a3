#include "companions/media.h"

#include <gtest/gtest.h>

#include "tests/support/desktop_testing.h"

namespace {

using namespace testing_desktop;

// On a session bus of its own with no player on it.
TEST(MediaControl, NothingIsPlayingOnAnEmptyBus) {
  Spawned bus({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
  ASSERT_FALSE(bus.line.empty()) << "dbus-daemon didn't start (scripts/install-deps installs it)";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line.c_str(), 1);
  // The player is looked for before the action is read, as the page's buttons expect.
  for (const char* action : {"toggle", "next", "previous", "Toggle"})
    EXPECT_EQ(media_control(action).error(), "Nothing is playing") << action;
}

TEST(MediaControl, NoSessionBusGivesItsOwnText) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qs-test-bus", 1);
  auto r = media_control("toggle");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "Nothing is playing");
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
