/*
 * Text helpers for the island's captions. They walk UTF-8 one character at a time with char_len,
 * which treats any malformed byte as a one-byte character, so cuts and trims never split a real
 * character. truncate_chars and take_first_line build on that walk. describe_tool picks a detail
 * field per tool name and cuts it to 60 characters. percent_decode turns valid %XX escapes into
 * bytes.
 */
#include "text.h"

#include <cstdint>

#include "sessions.h"

namespace {

// Length in bytes of the UTF-8 character that starts at text[i]. A stray byte that can't
// start a well-formed sequence counts as one character on its own, so a cut never lands
// inside a real character and never runs past the end.
std::size_t char_len(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length. For example, 0xC3 >> 5 is 0x6, so 2 bytes; continuation bytes
  // and invalid lead bytes fall through to 1.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text, or one with a bad continuation byte, counts as a
  // single stray byte.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The code point at text[i] (length from char_len); a stray byte gives itself.
char32_t code_point(std::string_view text, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(text[i]);
  if (n == 1) return b;
  // Keeps the lead byte's payload bits: for n = 2 the mask is 0xFF >> 3, the low five bits; each
  // continuation byte then adds six bits.
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view line) {
  // `end` moves past each non-blank character, so trailing white space is left outside the span.
  std::size_t begin = 0, end = 0;  // [begin, end) spans first to last non-blank character
  bool seen = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = char_len(line, i);
    if (!is_white_space(code_point(line, i, n))) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  // A line made only of white space, or an empty one, trims to an empty view.
  return seen ? line.substr(begin, end - begin) : std::string_view{};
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
  // A limit of 0 is treated as 1, so the result is at most the ellipsis alone.
  if (limit == 0) limit = 1;
  std::size_t chars = 0, cut = 0;  // cut: byte length of the first limit - 1 characters
  for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) {
    // Records the byte offset where character number `limit` begins; it is used only if a
    // character beyond the limit turns up.
    if (chars == limit - 1) cut = i;
    // Example: "abcdef" with limit 3 records cut = 2 and returns at the fourth character, giving
    // "ab…", which is exactly three characters.
    if (++chars > limit) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

std::string take_first_line(std::string_view text, std::size_t limit) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The first line that is not blank after trimming wins; blank lines before it are skipped.
    if (!line.empty()) return truncate_chars(line, limit);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::string folder_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  // A path made only of slashes, or an empty one, is returned as it is.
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
    // "mcp__srv__tool" becomes name "srv" and detail "tool"; without a second "__" the full tool
    // name stays and the detail stays empty.
    std::string_view rest = tool_name.substr(5);
    if (auto sep = rest.find("__"); sep != std::string_view::npos) {
      caption.name = std::string(rest.substr(0, sep));
      caption.detail = std::string(rest.substr(sep + 2));
    }
  }
  // Every branch's detail is cut to 60 characters here, including tools with no recognised field.
  caption.detail = truncate_chars(caption.detail, 60);
  return caption;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two more characters after "%"; a "%" too near the end, or one followed by
    // non-hex digits, is copied literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte value can result, including NUL or bytes that don't form valid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}
