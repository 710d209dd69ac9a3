/*
 * Builds the short name-and-detail caption for a tool call from its tool name and JSON input,
 * picking which input field to show by exact tool name. Text fields come through input_text, paths
 * are reduced with folder_name, and URLs are reduced to their host with url_host. Every branch
 * ends at the same 60-character truncate_chars cap.
 */
#include "bridge/captions.h"

#include <cstdint>

#include "common/text.h"
#include "state/records/session.h"

namespace {

// A null input and a field that json::text_field does not return as text both give an empty view,
// so callers never need to branch.
std::string_view input_text(const json::Value* input, std::string_view key) {
  if (!input) return {};
  const std::string* s = json::text_field(*input, key);
  return s ? std::string_view(*s) : std::string_view{};
}

std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("#/?")));
}

}  // namespace

std::string folder_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  // Empty text, or text made only of separators, comes back unchanged, so "/" stays "/".
  if (end == 0) return std::string(path);
  // Searching from end - 1 skips the trailing separators: "C:\work\proj\" has end 12, the last "\"
  // before it is at 7, which gives "proj".
  std::size_t begin = path.find_last_of("/\\", end - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(path.substr(begin, end - begin));
}

Caption describe_tool(std::string_view tool_name, const json::Value* tool_input) {
  Caption caption{std::string(tool_name), {}};
  const auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (tool_name == n) return true;
    return false;
  };
  if (is({"Bash", "PowerShell"})) {
    caption.detail = take_first_line(input_text(tool_input, "command"), 60);
  } else if (is({"Read", "Edit", "Write", "MultiEdit"})) {
    caption.detail = folder_name(input_text(tool_input, "file_path"));
  } else if (is({"NotebookEdit"})) {
    caption.detail = folder_name(input_text(tool_input, "notebook_path"));
  } else if (is({"Grep", "Glob"})) {
    caption.detail = input_text(tool_input, "pattern");
  } else if (is({"Task", "Agent"})) {
    caption.name = "Agent";
    caption.detail = input_text(tool_input, "description");
  } else if (is({"WebFetch"})) {
    caption.detail = url_host(input_text(tool_input, "url"));
  } else if (is({"WebSearch"})) {
    caption.detail = input_text(tool_input, "query");
  } else if (tool_name.starts_with("mcp__")) {
    // Splits at the first "__", so "mcp__a__b__c" gives name "a" and detail "b__c"; without a
    // separator the full tool name is kept and the detail stays empty.
    std::string_view rest = tool_name.substr(5);
    if (auto sep = rest.find("__"); sep != std::string_view::npos) {
      caption.name = std::string(rest.substr(0, sep));
      caption.detail = std::string(rest.substr(sep + 2));
    }
  }
  // Applies to every branch, so the Bash line, already cut to 60, stays unchanged.
  caption.detail = truncate_chars(caption.detail, 60);
  return caption;
}

