#include "common/text.h"

Utf8Char decode_utf8_at(std::string_view text, std::size_t at, Utf8Rule rule) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(at);
  Utf8Char stray{b, 1, false};
  if (b < 0x80) return {b, 1, true};
  std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return stray;
  char32_t code = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return stray;
    code = (code << 6) | (byte(at + k) & 0x3F);
  }
  if (rule == Utf8Rule::Strict) {
    char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return stray;
  }
  return {code, length, true};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

bool counts_as_space(const Utf8Char& c, StrayByte stray) {
  if (!c.valid && stray == StrayByte::NotSpace) return false;
  return is_unicode_space(c.code);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text, Utf8Rule rule, StrayByte stray) {
  std::size_t begin = 0, end = 0;  // [begin, end) spans the first to the last other character
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_at(text, i, rule);
    if (!counts_as_space(c, stray)) {
      if (!seen) begin = i;
      seen = true;
      end = i + c.length;
    }
    i += c.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_at(text, i);
    if (counts_as_space(c, StrayByte::NotSpace)) return true;
    i += c.length;
  }
  return false;
}
