#include "common/text.h"

#include "common/hex.h"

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

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = decode_utf8_at(text, at, Utf8Rule::Strict);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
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
  std::size_t begin = 0;
  for (;;) {  // past the leading white space
    if (begin == text.size()) return {};
    Utf8Char c = decode_utf8_at(text, begin, rule);
    if (!counts_as_space(c, stray)) break;
    begin += c.length;
  }
  // An ASCII byte is always a character of its own (it can't continue a sequence), so trailing
  // ASCII white space is dropped from the back and an ASCII character other than white space
  // ends the text at once: a long line costs nothing here.
  std::size_t end = text.size();
  while (end > begin) {
    auto b = static_cast<unsigned char>(text[end - 1]);
    if (b >= 0x80) break;
    if (b != ' ' && (b < 0x09 || b > 0x0D)) return text.substr(begin, end - begin);
    --end;
  }
  // Text beyond ASCII at the end: the characters are found from the front.
  std::size_t last = begin;  // just past the last character that isn't white space
  for (std::size_t i = begin; i < end;) {
    Utf8Char c = decode_utf8_at(text, i, rule);
    i += c.length;
    if (!counts_as_space(c, stray)) last = i;
  }
  return text.substr(begin, last - begin);
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_at(text, i);
    if (counts_as_space(c, StrayByte::NotSpace)) return true;
    i += c.length;
  }
  return false;
}

// Copies `text`, replacing every ill-formed UTF-8 sequence by U+FFFD (one replacement for
// each maximal ill-formed subpart).
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    std::size_t good = 1;  // bytes of a well-formed prefix so far
    bool ok = need > 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= text.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(text[i + k]);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) ok = false;
      else ++good;
    }
    if (ok) {
      out.append(text.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\uFFFD";
      i += good;
    }
  }
  return out;
}
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit_value(in[i + 1]), lo = hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  std::size_t chars = 0, cut = 0;  // cut: byte length of the first limit - 1 characters
  // A stray byte counts as one character, so a cut never lands inside a real one.
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) {
    if (chars == limit - 1) cut = i;
    if (++chars > limit) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

std::string take_first_line(std::string_view text, std::size_t limit) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // A stray byte counts as the Latin-1 character of its value (a lone 0x85 is white space).
    std::string_view line =
        trim_unicode_space(text.substr(0, nl), Utf8Rule::Lenient, StrayByte::Latin1);
    if (!line.empty()) return truncate_chars(line, limit);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}
