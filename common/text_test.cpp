#include "common/text.h"

#include <gtest/gtest.h>

// The rules differ only where callers always differed: an overlong space (C0 A0) is white
// space to the lenient reader only, and a stray 0x85 byte only when counted as Latin-1.
TEST(Text, TrimRules) {
  struct Case {
    std::string_view text;
    Utf8Rule rule;
    StrayByte stray;
    std::string_view want;
  } cases[] = {
      {"\xE3\x80\x80 a b\t\xE2\x80\xA8", Utf8Rule::Lenient, StrayByte::NotSpace, "a b"},
      {"\xC0\xA0" "a", Utf8Rule::Lenient, StrayByte::NotSpace, "a"},
      {"\xC0\xA0" "a", Utf8Rule::Strict, StrayByte::NotSpace, "\xC0\xA0" "a"},
      {"a\x85", Utf8Rule::Lenient, StrayByte::NotSpace, "a\x85"},
      {"a\x85", Utf8Rule::Lenient, StrayByte::Latin1, "a"},
      {" \t ", Utf8Rule::Strict, StrayByte::NotSpace, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_unicode_space(c.text, c.rule, c.stray), c.want) << c.text;
  EXPECT_TRUE(has_unicode_space("a\xC2\xA0" "b"));
  EXPECT_FALSE(has_unicode_space("a\xA0" "b"));
}
