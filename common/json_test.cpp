/*
 * Checks the JSON layer through its public calls: strict reading with its bounds on depth, values
 * and repeated keys, reading objects cut short, negative zero, error texts, and the three writers.
 * Most tests compare results by writing them back with write(), which keeps member order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

TEST(Json, ReadsOrderedAndRefusesBom) {
  auto v = json::read(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  // Written back with "b" first, as it was read; a sorted object would put "a" first.
  EXPECT_EQ(json::write(*v), R"({"b":1,"a":2})");
  EXPECT_FALSE(json::read("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(json::read(""));
  EXPECT_FALSE(json::read("{} {}"));
}

TEST(Json, DepthAndDuplicates) {
  std::string deep(100000, '[');
  // This is far past the default depth bound of 128.
  EXPECT_FALSE(json::read(deep + std::string(100000, ']')));
  EXPECT_TRUE(json::read(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::read(R"({"a":1,"a":2})", {.reject_duplicates = true}));
}

TEST(Json, ValuesPastTheBoundAreRefusedWhileReading) {
  // Each scalar, array and object counts one; keys don't.
  struct Case {
    const char* text;
    std::size_t values;
  };
  // Traced: "[{},{}]" is one array and two objects, 3; {"a":[1,"x",null]} is the object, the array
  // and three scalars, 5.
  const Case cases[] = {{"0", 1}, {"[]", 1}, {"[{},{}]", 3}, {R"({"a":[1,"x",null]})", 5},
                        {R"([[[true]]])", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(json::read(c.text, {.max_values = c.values}));
    auto refused = json::read(c.text, {.max_values = c.values - 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many values");
  }
}

TEST(Json, LeadingMembersOfATextCutShort) {
  struct Case {
    std::string text;
    std::string members;  // as written, or "error"
  };
  // Each result keeps the members whose values closed before the text broke. The second case loses
  // "b" because '}' comes where ']' is due, the fourth stops at the repeated "a", and text after a
  // whole object still yields its members.
  const Case cases[] = {
      {R"({"a":1,"b":[2,{"c":3}],"d":"fo)", R"({"a":1,"b":[2,{"c":3}]})"},
      {R"({"a":1,"b":[2,{"c":3})", R"({"a":1})"},
      {R"({"a":"x","b":)", R"({"a":"x"})"},
      {R"({"a":"x","a":"y","b":1})", R"({"a":"x"})"},  // duplicates refused below
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({)", R"({})"},
      {R"([1,2)", "error"},
      {R"(1)", "error"},
      {"\xEF\xBB\xBF{\"a\":1}", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::read_leading_members(c.text, {.reject_duplicates = true});
    EXPECT_EQ(v ? json::write(*v) : "error", c.members);
  }
}

TEST(Json, WritingReplacesInvalidUtf8) {
  json::Value v = std::string("a\xff");
  EXPECT_EQ(json::write(v), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, NegativeZeroIsAFloat) {
  struct Case {
    const char* text;
    const char* written;
  };
  // "-0e1" has an exponent, so it reads as a float untouched. A "-0" inside a string, after an
  // escaped quote or after a string ending in an escaped backslash, stays as written.
  const Case cases[] = {
      {"-0", "-0.0"},
      {"[-0,0,-0.5,-0e1,-10]", "[-0.0,0,-0.5,-0.0,-10]"},
      {R"({"a -0":"-0","b":-0})", R"({"a -0":"-0","b":-0.0})"},
      {R"(["\"-0",-0])", R"(["\"-0",-0.0])"},
      {R"(["a\\",-0,"\\\"-0"])", R"(["a\\",-0.0,"\\\"-0"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::read(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::write(*v), c.written);
  }
  EXPECT_TRUE(json::read("-0")->is_number_float());
  // Not respelled, since a digit follows the zero; the reader then refuses the leading zero.
  EXPECT_FALSE(json::read("-01"));
}

TEST(Json, ErrorsAreReadable) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "nul", "\"\xff\"", "\"\\ud800\""}) {
    SCOPED_TRACE(bad);
    auto v = json::read(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
  }
  // The depth bound is inclusive: 128 nested arrays read, 129 are refused.
  EXPECT_FALSE(json::read(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(json::read(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(json::read(R"({"x":{"a":1,"a":2}})", {.reject_duplicates = true}));
}

TEST(Json, PrettyWriterLayout) {
  auto v = json::read(R"({"b":{},"a":[],"c":[1,{"d":"é"}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_pretty(*v),
            "{\n  \"b\": {},\n  \"a\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": \"é\"\n    }\n  ]\n}");
}

// Wide objects go through the reader's key index: order, repeated keys and refusals must match
// what small objects do. (Reading such an object used to cost the square of its key count.)
TEST(Json, WideObjectsKeepOrderAndFindRepeatedKeys) {
  std::string text = "{";
  // Descending keys keep member order from looking sorted, and 200000 members make the key index
  // grow many times.
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(199999 - i) + "\":" + std::to_string(i) + ",";
  // "z" has fourteen members, so its index is built partway through, from the twelve already read,
  // and must still find the repeated "a".
  text += "\"k7\":\"last\",\"z\":{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,"
          "\"i\":9,\"j\":10,\"k\":11,\"l\":12,\"m\":13,\"a\":14}}";
  auto v = json::read(text);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 200001u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k199999");
  EXPECT_EQ((*v)["k7"], "last");
  EXPECT_EQ(std::prev(std::prev(v->end())).key(), "k0");  // "k7" kept its first place
  EXPECT_EQ(json::write((*v)["z"]).substr(0, 7), R"({"a":14)");
  auto refused = json::read(text, {.reject_duplicates = true});
  ASSERT_FALSE(refused);
  // Reading stops at the first repeated key, before the "a" inside "z".
  EXPECT_EQ(refused.error(), "duplicate field `k7`");
}

TEST(Json, AppendStringSpellsLikeTheWriter) {
  for (std::string text : {std::string(""), std::string("plain"), std::string("q\"b\\s/\x7f"),
                           std::string("\b\f\n\r\t\x01\x1f end"), std::string("é ünï"),
                           std::string("bad \xff utf-8\x01")}) {
    std::string out = "x";
    json::append_string(out, text);
    EXPECT_EQ(out, "x" + json::write(json::Value(text))) << text;
  }
}

// One vocabulary for every refusal, the settings file's and the page commands' alike.
TEST(Json, ErrorTextsNameValuesOneWay) {
  // The largest unsigned 64-bit value stays unsigned. "0.00025" is 2.5e-04, exponent -4, so
  // float_text puts three zeros between the point and 25.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e3", "floating point `1000.0`"},
      {"0.00025", "floating point `0.00025`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::read(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::describe(*v), c.want);
  }
  // A long text is cut after 64 bytes, never inside a character.
  EXPECT_EQ(json::describe(json::Value(std::string(100, 'x'))), "string \"" + std::string(64, 'x') + "…\"");
  // "ü" takes bytes 64 and 65, so the cut backs up to 63 bytes and drops it whole.
  EXPECT_EQ(json::describe(json::Value(std::string(63, 'x') + "ü" + "yy")),
            "string \"" + std::string(63, 'x') + "…\"");
  EXPECT_EQ(json::invalid_type(json::Value(2.0), "a boolean"),
            "invalid type: floating point `2.0`, expected a boolean");
}

// Objects read whole across their growth: each size around a doubling, with nested values,
// keys longer than a short string holds, and a key repeated after the growth (first place,
// last value), read back exactly as written.
TEST(Json, ObjectsKeepEveryMemberAcrossTheirGrowth) {
  // Sizes sit on both sides of each capacity step, 4, 8, 16 and 32; from twelve members on, the
  // repeated key is found through the key index.
  for (int n : {1, 3, 4, 5, 8, 9, 12, 13, 16, 17, 33}) {
    std::string text = "{", expected = "{";
    for (int i = 0; i < n; ++i) {
      std::string key = "\"" + std::string(i % 2 ? 40 : 2, 'k') + std::to_string(i) + "\"";
      std::string value = i % 3 == 0   ? R"({"in":[1,{"x":"y"}],"s":")" + std::string(64, 's') + "\"}"
                          : i % 3 == 1 ? "[" + std::to_string(i) + ",\"t\"]"
                                       : "\"" + std::string(100, 'v') + "\"";
      text += (i ? "," : "") + key + ":" + value;
      expected += (i ? "," : "") + key + ":" + (i == 0 ? "\"again\"" : value);
    }
    // "kk0" is the first member's key, so "again" lands in the first place and the object keeps n
    // members.
    text += R"(,"kk0":"again"})";
    expected += "}";
    auto v = json::read(text);
    ASSERT_TRUE(v) << n << ": " << v.error();
    EXPECT_EQ(json::write(*v), expected) << n;
    // Cutting five characters leaves the repeated member's string unclosed, so only the n members
    // read whole remain.
    auto leading = json::read_leading_members(text.substr(0, text.size() - 5));
    ASSERT_TRUE(leading) << n;
    EXPECT_EQ(leading->size(), static_cast<std::size_t>(n)) << n;
  }
}
