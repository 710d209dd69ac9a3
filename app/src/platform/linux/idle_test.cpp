#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/desktop.h"
#include "tests/support/support.h"

namespace {

// Each thread keeps a display connection of its own: ask on a fresh one.
std::uint64_t idle_on_new_thread() {
  std::uint64_t idle = 0;
  std::thread([&] { idle = platform::input_idle_ms(); }).join();
  return idle;
}

TEST(InputIdle, MeasuredUnderXvfbAndResetByInput) {
  DesktopSession x("x");
  ASSERT_TRUE(x.ok()) << x.error;
  std::uint64_t idle = 0;
  std::thread([&] {
    // Idle time grows while nobody touches the keyboard or the pointer...
    EXPECT_TRUE(wait_until([&] { return (idle = platform::input_idle_ms()) >= 400; }));
    // ...and input starts it again.
    std::string move = "xdotool mousemove 100 100 mousemove 200 200 >/dev/null 2>&1";
    ASSERT_EQ(std::system(move.c_str()), 0);
    EXPECT_LT(platform::input_idle_ms(), idle);
  }).join();
}

TEST(InputIdle, NoDisplayCountsAsZero) {
  EnvVar display("DISPLAY", ":65001");
  EXPECT_EQ(idle_on_new_thread(), 0u);
  EnvVar none("DISPLAY", nullptr);
  EXPECT_EQ(idle_on_new_thread(), 0u);
}

}  // namespace
