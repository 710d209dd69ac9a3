/*
 * Table-driven gtest checks of the caption helpers. Each test compares results with EXPECT_EQ and
 * streams the input, so a failure names its case. The cases cover character-based truncation on
 * multi-byte UTF-8 and on a broken sequence, first-line extraction with ASCII and Unicode white
 * space, and folder_name on mixed separators. They also cover describe_tool for each known name,
 * MCP names, unknown names, non-text fields and a null input.
 */
#include "bridge/captions.h"

#include <gtest/gtest.h>

#include "bridge/sessions.h"

namespace {

// Concatenates n copies of piece; n of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// With 61 "a"s and limit 60, the result keeps 59 plus "…", so it is exactly the limit; limit 1
// leaves only "…".
TEST(TruncateChars, CountsCharactersAndCutsBetweenThem) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {repeat("a", 60), 60, repeat("a", 60)},
      {repeat("a", 61), 60, repeat("a", 59) + "…"},
      {"", 5, ""},
      {"abc", 1, "…"},
      {repeat("é", 5), 5, repeat("é", 5)},          // 10 bytes, 5 characters: fits
      {repeat("日本", 3), 4, "日本日…"},              // cut between 3-byte characters
      {repeat("😀", 3), 2, "😀…"},                   // 4-byte characters
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.limit), c.want) << c.text;
}

TEST(TruncateChars, StrayBytesNeverMakeItReadPastTheEnd) {
  // The broken tail must be neither read past nor split: limit 4 returns all four bytes unchanged,
  // while limit 3 cuts after "ab".
  std::string broken = "ab\xE6\x97";  // a 3-byte lead with only one continuation byte
  EXPECT_EQ(truncate_chars(broken, 4), broken);
  EXPECT_EQ(truncate_chars(broken, 3), "ab…");
}

// U+3000 and U+00A0 count as blank, so the fourth case yields empty; the last case trims the
// leading spaces before cutting 100 x's to 79 plus "…".
TEST(TakeFirstLine, FirstLineWithContentTrimmed) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"\n\n  \t\n  hello world  \nsecond", 80, "hello world"},
      {"line\r\nnext", 80, "line"},
      {"only\r", 80, "only"},
      {" \n\t\r\n \u3000\u00A0\n", 80, ""},
      {"", 80, ""},
      {"\u2003indented\u2003\n", 80, "indented"},  // Unicode white space trimmed too
      {"  " + repeat("x", 100), 80, repeat("x", 79) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_first_line(c.text, c.limit), c.want) << c.text;
}

TEST(FolderName, LastNonEmptyPieceOrWholeText) {
  // "\\/" holds only separators, so it comes back whole, like "/".
  std::pair<std::string, std::string> cases[] = {
      {"C:\\work\\proj\\", "proj"}, {"/home/ana/src/shop", "shop"}, {"/", "/"},
      {"\\\\/", "\\\\/"},           {"", ""},                       {"plain", "plain"},
      {"a/b\\c", "c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(folder_name(in), want) << in;
}

// The Grep detail keeps its newline because only Bash and PowerShell commands are reduced to a
// line; "mcp____x" splits right after the prefix, leaving an empty name.
TEST(DescribeTool, CaptionsByToolName) {
  struct Case {
    std::string tool;
    json::Value input;
    std::string name, detail;
  } cases[] = {
      {"Bash", {{"command", "\n  npm test  \nnpm run build"}}, "Bash", "npm test"},
      {"PowerShell", {{"command", repeat("y", 70)}}, "PowerShell", repeat("y", 59) + "…"},
      {"Read", {{"file_path", "C:\\repo\\src\\main.rs"}}, "Read", "main.rs"},
      {"Edit", {{"file_path", "/repo/src/"}}, "Edit", "src"},
      {"NotebookEdit", {{"notebook_path", "/n/a.ipynb"}}, "NotebookEdit", "a.ipynb"},
      {"Grep", {{"pattern", "foo\nbar"}}, "Grep", "foo\nbar"},
      {"Task", {{"description", repeat("d", 100)}}, "Agent", repeat("d", 59) + "…"},
      {"Agent", {{"description", "Find the bug"}}, "Agent", "Find the bug"},
      {"WebFetch", {{"url", "https://user@host:8080/path?q=1#frag"}}, "WebFetch", "user@host:8080"},
      {"WebFetch", {{"url", "example.com?x#y/z"}}, "WebFetch", "example.com"},
      {"WebSearch", {{"query", "gtest tables"}}, "WebSearch", "gtest tables"},
      {"mcp__server__tool", {}, "server", "tool"},
      {"mcp__a__b__c", {}, "a", "b__c"},
      {"mcp__plain", {}, "mcp__plain", ""},
      {"mcp____x", {}, "", "x"},
      {"Unknown", {{"command", "ls"}}, "Unknown", ""},
      {"bash", {{"command", "ls"}}, "bash", ""},  // names are case-sensitive
      {"", {}, "", ""},
      {"Bash", {{"command", 42}}, "Bash", ""},     // a field that isn't text counts as empty
      {"Read", json::Value::array({"x"}), "Read", ""},
  };
  for (const auto& c : cases) {
    Caption got = describe_tool(c.tool, &c.input);
    EXPECT_EQ(got.name, c.name) << c.tool;
    EXPECT_EQ(got.detail, c.detail) << c.tool;
  }
  // With no input at all, the name still passes through and the detail is empty.
  Caption absent = describe_tool("Bash", nullptr);
  EXPECT_EQ(absent.name, "Bash");
  EXPECT_EQ(absent.detail, "");
}

}  // namespace
