#include "reply.h"

#include <cstdint>
#include <string>
#include <vector>

#include "sign.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Decodes one UTF-8 sequence at `i`; -1 when it is not a valid one (overlong forms,
// surrogates and values past U+10FFFF included).
long decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra;
  long cp;
  long min;
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + extra >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (decode_utf8(s, i) < 0) return false;
  }
  return true;
}

// Unicode White_Space.
bool is_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trims white space at both ends of UTF-8 text.
std::string_view trim(std::string_view s) {
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    long cp = decode_utf8(s, i);
    if (cp < 0) i = at + 1;
    if (cp < 0 || !is_space(cp)) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  if (start == s.size()) return {};
  return s.substr(start, end - start);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An optional "+", then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// The trimmed value of the first header line named `name`.
std::optional<std::string_view> first_header(const std::vector<std::string_view>& lines,
                                             std::string_view name) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ascii_nocase(trim(lines[i].substr(0, colon)), name)) {
      return trim(lines[i].substr(colon + 1));
    }
  }
  return std::nullopt;
}

// What the bytes so far say about the reply.
enum class Framing {
  NoHead,    // the blank line after the head hasn't come
  Refused,   // the head alone refuses it
  Short,     // Content-Length announces more than has come
  Unframed,  // no usable Content-Length: the body runs to the end of the stream
  Framed,    // the body that Content-Length announces is here
};

struct Parsed {
  Framing framing = Framing::Refused;
  std::vector<std::string_view> lines;
  std::string_view body;
};

Parsed parse(std::string_view reply) {
  Parsed p;
  auto end = reply.find(kBlankLine);
  if (end == std::string_view::npos) {
    p.framing = Framing::NoHead;
    return p;
  }
  std::string_view head = reply.substr(0, end);
  std::string_view rest = reply.substr(end + kBlankLine.size());
  if (!valid_utf8(head)) return p;
  p.lines = split(head, kCrlf);
  auto status = split(p.lines[0], " ");
  if (status.size() < 2 || status[1] != "200") return p;
  p.body = rest;
  p.framing = Framing::Unframed;
  // Only the first Content-Length line counts; one that doesn't parse frames nothing.
  if (auto length = first_header(p.lines, "Content-Length")) {
    if (auto n = parse_unsigned(*length)) {
      if (*n > rest.size()) {
        p.framing = Framing::Short;
      } else {
        p.body = rest.substr(0, static_cast<std::size_t>(*n));
        p.framing = Framing::Framed;
      }
    }
  }
  return p;
}

}  // namespace

std::optional<std::string_view> check_reply(std::string_view reply, std::string_view key,
                                            std::string_view nonce) {
  Parsed p = parse(reply);
  if (p.framing != Framing::Framed && p.framing != Framing::Unframed) return std::nullopt;
  auto mac = first_header(p.lines, "X-Quellstow-Mac");
  if (!mac || !verify_mac(key, kReplyLabel, nonce, p.body, *mac)) return std::nullopt;
  return p.body;
}

bool reply_complete(std::string_view reply) {
  auto framing = parse(reply).framing;
  return framing == Framing::Refused || framing == Framing::Framed;
}
