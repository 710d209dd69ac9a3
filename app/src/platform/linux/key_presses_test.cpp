// The answer keys' press filter: a key held down is one press, however the X server reports
// its auto-repeat.
#include "platform/linux/key_presses.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(AnswerKeys, AHeldKeyIsOnePress) {
  // Events of one key: 'p' press, 'r' release, each at a server time.
  struct Case {
    const char* name;
    bool detectable;
    std::vector<std::pair<char, unsigned long>> events;
    int presses;
  } cases[] = {
      {"detectable: repeats are presses alone", true, {{'p', 10}, {'p', 40}, {'p', 70}, {'r', 90}}, 1},
      {"refused: repeats are a release and a press at one time", false,
       {{'p', 10}, {'r', 40}, {'p', 40}, {'r', 70}, {'p', 70}, {'r', 90}}, 1},
      {"refused: pressed again later", false, {{'p', 10}, {'r', 40}, {'p', 41}, {'r', 90}}, 2},
      {"detectable: pressed twice", true, {{'p', 10}, {'r', 40}, {'p', 40}, {'r', 90}}, 2},
  };
  for (const auto& c : cases) {
    platform::PressFilter f;
    f.detectable = c.detectable;
    int presses = 0;
    for (auto [kind, time] : c.events) {
      if (kind == 'p') presses += platform::press_counts(f, 29, time);
      else platform::key_released(f, 29, time);
    }
    EXPECT_EQ(presses, c.presses) << c.name;
  }
}

}  // namespace
