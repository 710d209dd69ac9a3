#include "core/windows.h"

#include <gtest/gtest.h>

#include <limits>

TEST(IslandWindow, SitsAtTheTopCentreOfItsMonitor) {
  struct Case {
    std::int32_t left, width;
    double scale;
    std::int32_t x;
  } cases[] = {
      {0, 1920, 1.0, 720},
      {0, 2560, 1.5, 920},
      {0, 1365, 1.0, 442},   // 442.5 cut
      {0, 1281, 2.75, -19},  // wider than the monitor: -19.5 cut toward zero
      {1920, 1920, 1.0, 2640},
      {-1280, 1280, 1.0, -880},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 1.0,
       std::numeric_limits<std::int32_t>::max()},
  };
  for (auto c : cases) EXPECT_EQ(island_x(c.left, c.width, c.scale), c.x) << c.width << "@" << c.scale;
}

// set_typing's bookkeeping: which window is remembered and which one gets the focus back.
TEST(SetTyping, RemembersAndGivesBackTheFocus) {
  const platform::WindowId island = 10, editor = 20, other = 30;
  std::optional<platform::WindowId> remembered;

  // On while another window has the focus: that window is remembered.
  EXPECT_EQ(typing_handover(true, false, editor, island, remembered), std::nullopt);
  EXPECT_EQ(remembered, editor);
  // On again while the island has it: unchanged.
  typing_handover(true, false, island, island, remembered);
  EXPECT_EQ(remembered, editor);
  // Off without giving back keeps it.
  EXPECT_EQ(typing_handover(false, false, island, island, remembered), std::nullopt);
  EXPECT_EQ(remembered, editor);
  // Off with giving back while the island has the focus: back to the editor, forgotten.
  EXPECT_EQ(typing_handover(false, true, island, island, remembered), editor);
  EXPECT_EQ(remembered, std::nullopt);

  // Off with giving back while the user has moved on: forgotten, the focus stays.
  remembered = editor;
  EXPECT_EQ(typing_handover(false, true, other, island, remembered), std::nullopt);
  EXPECT_EQ(remembered, std::nullopt);

  // No active window at all is remembered as none.
  remembered = editor;
  typing_handover(true, false, std::nullopt, island, remembered);
  EXPECT_EQ(remembered, std::nullopt);
}

TEST(IslandPointer, HitBoxIsInPagePixels) {
  const int origin = 720;  // the island window's left edge
  struct Case {
    platform::Point pointer;
    double scale;
    bool inside;
  } cases[] = {
      {{900, 10}, 1.0, true},    // (180, 10) in a box at (180, 0) 120 x 28
      {{899, 10}, 1.0, false},   // one pixel left of it
      {{1020, 10}, 1.0, false},  // the right edge is outside
      {{900, 28}, 1.0, false},   // so is the bottom
      {{1080, 20}, 2.0, true},   // (180, 10) at scale 2
      {{1320, 10}, 2.0, false},  // (300, 5): the right edge
  };
  for (auto c : cases)
    EXPECT_EQ(inside_hit_box({c.pointer.x - origin, c.pointer.y}, 180, 0, 120, 28, c.scale), c.inside)
        << c.pointer.x << "," << c.pointer.y << "@" << c.scale;
  EXPECT_FALSE(inside_hit_box({0, 0}, 0, 0, 0, 0, 1.0));  // nothing reported yet
}
