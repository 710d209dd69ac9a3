#include "reply.h"

#include "common/text.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/sign.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Trims Unicode white space at both ends of UTF-8 text (only well-formed characters count).
std::string_view trim(std::string_view s) { return trim_unicode_space(s, Utf8Rule::Strict); }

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
  if (!is_valid_utf8(head)) return p;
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
