#include "bridge/captions.h"

#include <cstdint>

#include "common/text.h"
#include "records/session.h"

namespace {

// Length in bytes of the UTF-8 character that starts at text[i]. A stray byte that can't
// start a well-formed sequence counts as one character on its own, so a cut never lands
// inside a real character and never runs past the end.
std::size_t char_len(std::string_view text, std::size_t i) { return decode_utf8_at(text, i).length; }

// A stray byte counts as the Latin-1 character of its value here (a lone 0x85 or 0xA0 is
// white space), as captions always have.
std::string_view trim(std::string_view line) {
  return trim_unicode_space(line, Utf8Rule::Lenient, StrayByte::Latin1);
}

std::string input_text(const json::Value* input, std::string_view key) {
  if (!input) return {};
  const std::string* s = json::text_field(*input, key);
  return s ? *s : std::string{};
}

std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("#/?")));
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  std::size_t chars = 0, cut = 0;  // cut: byte length of the first limit - 1 characters
  for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) {
    if (chars == limit - 1) cut = i;
    if (++chars > limit) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

std::string take_first_line(std::string_view text, std::size_t limit) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return truncate_chars(line, limit);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::string folder_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  if (end == 0) return std::string(path);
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
    std::string_view rest = tool_name.substr(5);
    if (auto sep = rest.find("__"); sep != std::string_view::npos) {
      caption.name = std::string(rest.substr(0, sep));
      caption.detail = std::string(rest.substr(sep + 2));
    }
  }
  caption.detail = truncate_chars(caption.detail, 60);
  return caption;
}
