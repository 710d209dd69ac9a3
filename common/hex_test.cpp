/*
 * Checks that each byte encodes as two lowercase digits, with empty input giving empty text, and
 * that the digit reader refuses non-hex characters.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

TEST(Hex, EncodesEveryByteAsTwoLowercaseDigits) {
  const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000f10abff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, ReadsDigitsOfEitherCaseOnly) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Most of these sit just outside a digit range, where an off-by-one bound would let them
  // through.
  for (char c : {'g', 'G', '/', ':', '@', '`', '+', ' ', '\0', '\xff'})
    EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}
