#include "core/windows.h"

#include <gtest/gtest.h>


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
