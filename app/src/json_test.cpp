/*
 * Checks json::read and json::write: key order survives a round trip; a byte-order mark, empty
 * text and two values are refused; deep nesting fails; duplicate keys fail only when asked;
 * invalid UTF-8 is replaced.
 */
#include "json.h"

#include <gtest/gtest.h>

TEST(Json, ReadsOrderedAndRefusesBom) {
  auto v = json::read(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"b":1,"a":2})");
  EXPECT_FALSE(json::read("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(json::read(""));
  EXPECT_FALSE(json::read("{} {}"));
}

TEST(Json, DepthAndDuplicates) {
  std::string deep(100000, '[');
  EXPECT_FALSE(json::read(deep + std::string(100000, ']')));
  EXPECT_TRUE(json::read(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::read(R"({"a":1,"a":2})", {.reject_duplicates = true}));
}

TEST(Json, WritingReplacesInvalidUtf8) {
  json::Value v = std::string("a\xff");
  EXPECT_EQ(json::write(v), "\"a\xEF\xBF\xBD\"");
}
