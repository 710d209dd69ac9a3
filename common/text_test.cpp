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
      // The end is found from the back over ASCII, from the front past anything else.
      {" x\xC2\xA0y \r\n", Utf8Rule::Lenient, StrayByte::NotSpace, "x\xC2\xA0y"},
      {"x \xC2\xA0\t", Utf8Rule::Strict, StrayByte::NotSpace, "x"},
      {"x\xE2\x80 ", Utf8Rule::Lenient, StrayByte::NotSpace, "x\xE2\x80"},
      {"x\xE2\x80\xA8 ", Utf8Rule::Lenient, StrayByte::NotSpace, "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_unicode_space(c.text, c.rule, c.stray), c.want) << c.text;
  EXPECT_TRUE(has_unicode_space("a\xC2\xA0" "b"));
  EXPECT_FALSE(has_unicode_space("a\xA0" "b"));
}

TEST(Text, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"my%20art.png", "my art.png"}, {"a%41b%c3%a9", "aAb\xC3\xA9"}, {"%2", "%2"},
      {"%zz", "%zz"},                 {"%4G", "%4G"},                  {"%-1", "%-1"},
      {"%+1", "%+1"},                 {"100%", "100%"},                {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Text, ValidUtf8IsStrictUtf8) {
  for (std::string_view good : {"", "abc", "\xC3\xBC", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  for (std::string_view bad : {"\xFF", "a\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xE2\x82", "\xC3"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}
