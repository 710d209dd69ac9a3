/*
 * Checks lowercase on accented Latin and Greek capitals, and that an invalid byte comes out as
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include "platform/case_mapping.h"

namespace {

TEST(CaseMapping, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(platform::lowercase("My App - ÉDITEUR ΣΟΦΊΑ"), "my app - éditeur σοφία");
  // EF BF BD is U+FFFD in UTF-8, standing in for the lone 0xFF byte.
  EXPECT_EQ(platform::lowercase("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
