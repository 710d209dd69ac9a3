#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace json {

namespace {

// Positions of the number tokens "-0" (no fraction, no exponent) outside strings.
std::vector<std::size_t> find_negative_zeros(std::string_view text) {
  std::vector<std::size_t> at;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    // Outside strings only '"' and '-' matter.
    while (p < end && *p != '"' && *p != '-') ++p;
    if (p >= end) break;
    if (*p == '"') {
      ++p;
      for (;;) {  // inside a string: jump from quote to quote, skipping escaped characters
        const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!q) return at;
        const char* quote = static_cast<const char*>(q);
        std::size_t slashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
      continue;
    }
    // '-'
    if (p + 1 < end && p[1] == '0') {
      char next = p + 2 < end ? p[2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9'))
        at.push_back(static_cast<std::size_t>(p - begin));
    }
    ++p;
  }
  return at;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reader's own words
// are what follows.
std::string clean_message(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Builds the document as the reader's events arrive, checking the reader's rules on the way,
// so a deep or repeated structure is refused before it is built. Each object's members are
// appended in one pass; a hash index of the keys read so far finds a repeated key in constant
// time (nlohmann's own builders search the members one by one for every key, which makes an
// object of n keys cost n squared).
struct StrictSax {
  using Object = Value::object_t;
  using Members = Object::Container;

  // An open-addressing hash index of one object's keys by position: a repeated key is found in
  // constant time, with no allocation per key.
  struct KeyIndex {
    std::vector<std::uint32_t> slots;  // a member's position + 1; 0 is free
    std::vector<std::size_t> hashes;   // the hash of each member's key, by position

    void place(std::size_t position) {
      const std::size_t mask = slots.size() - 1;
      for (std::size_t p = hashes[position] & mask;; p = (p + 1) & mask)
        if (!slots[p]) {
          slots[p] = static_cast<std::uint32_t>(position + 1);
          return;
        }
    }
    // The position of an earlier member named `key`; else none, and `key` is recorded as the
    // member at `next`.
    std::optional<std::size_t> find_or_add(const Members& members, std::string_view key,
                                           std::size_t next) {
      if ((hashes.size() + 1) * 2 > slots.size()) {
        slots.assign(slots.empty() ? 64 : slots.size() * 2, 0);
        for (std::size_t i = 0; i < hashes.size(); ++i) place(i);
      }
      const std::size_t h = std::hash<std::string_view>{}(key);
      const std::size_t mask = slots.size() - 1;
      for (std::size_t p = h & mask;; p = (p + 1) & mask) {
        std::uint32_t at = slots[p];
        if (!at) {
          slots[p] = static_cast<std::uint32_t>(next + 1);
          hashes.push_back(h);
          return std::nullopt;
        }
        if (hashes[at - 1] == h && members[at - 1].first == key) return at - 1;
      }
    }
  };
  // Objects up to this many members are searched directly: cheaper than an index.
  static constexpr std::size_t kDirectSearch = 12;

  struct Open {
    Value* value;
    std::unique_ptr<KeyIndex> index;  // objects only, once they pass kDirectSearch members
  };

  Value& root;
  const ReadRules& rules;
  std::vector<Open> open;
  Value* slot = nullptr;  // where the value after an object key goes
  std::size_t values = 0;
  std::size_t whole_members = 0;  // of the root object, read with their values
  std::string error;

  StrictSax(Value& result, const ReadRules& r) : root(result), rules(r) {}

  static Members& members_of(Value& object) {
    return static_cast<Members&>(object.get_ref<Object&>());
  }

  // Places a value where the document's grammar puts it; the placed value.
  Value* place(Value&& v) {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *open.back().value;
    if (parent.is_array()) {
      auto& array = parent.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    Value* target = slot;
    slot = nullptr;
    *target = std::move(v);
    return target;
  }

  // Counts one more value; false past the rules' bound.
  bool count() {
    if (++values <= rules.max_values) return true;
    error = "too many values";
    return false;
  }
  bool add(Value&& v) {
    if (!count()) return false;
    place(std::move(v));
    value_done();
    return true;
  }
  // A value was read whole: one more whole member when it is one of the root object's.
  void value_done() {
    if (open.size() == 1 && open.front().value->is_object())
      whole_members = members_of(*open.front().value).size();
  }
  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return add(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return add(Value(v)); }
  bool string(Value::string_t& v) { return add(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return add(Value::binary(std::move(v))); }
  bool enter() {
    if (open.size() + 1 > rules.max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    return count();
  }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    open.push_back(Open{place(Value::object()), nullptr});
    return true;
  }
  bool key(Value::string_t& k) {
    Open& top = open.back();
    Members& members = members_of(*top.value);
    std::optional<std::size_t> seen;
    if (!top.index && members.size() < kDirectSearch) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == k) seen = i;
    } else {
      if (!top.index) {
        top.index = std::make_unique<KeyIndex>();
        for (std::size_t i = 0; i < members.size(); ++i)
          top.index->find_or_add(members, members[i].first, i);
      }
      seen = top.index->find_or_add(members, k, members.size());
    }
    if (!seen) {
      // A member's key is const, so the vector's own growth copies every member it moves,
      // nested objects and all; growing here copies the (short) keys and moves the values.
      if (members.size() == members.capacity()) {
        Members grown;
        grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
        for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
        members.swap(grown);
      }
      members.emplace_back(std::move(k), nullptr);
    }
    if (seen) {
      if (rules.reject_duplicates) {
        error = "duplicate field `" + k + "`";
        return false;
      }
      slot = &members[*seen].second;  // the first place, the last value
      return true;
    }
    slot = &members.back().second;
    return true;
  }
  bool end_object() {
    open.pop_back();
    value_done();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open.push_back(Open{place(Value::array()), nullptr});
    return true;
  }
  bool end_array() {
    open.pop_back();
    value_done();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = clean_message(e.what());
    return false;
  }
};

}  // namespace

namespace {

// Runs the strict reader over `text`; false when it stopped early (the error is in `sax`).
bool run_reader(std::string_view text, StrictSax& sax) {
  // The standard reader keeps "-0" as the integer 0; JSON's number is the float -0.0, which an
  // integer setting must refuse. Spell such tokens as "-0.0" before reading.
  std::string respelled;
  if (auto zeros = find_negative_zeros(text); !zeros.empty()) {
    std::size_t from = 0;
    for (auto at : zeros) {
      respelled.append(text.substr(from, at + 2 - from)).append(".0");
      from = at + 2;
    }
    respelled.append(text.substr(from));
    text = respelled;
  }
  try {
    bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    if (!ok && sax.error.empty()) sax.error = "invalid JSON";
    return ok && sax.error.empty();
  } catch (const std::exception& e) {  // allocation failures and the like
    sax.error = clean_message(e.what());
    return false;
  }
}

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

std::expected<Value, std::string> read(std::string_view text, const ReadRules& rules) {
  if (starts_with_bom(text)) return std::unexpected("expected value at line 1 column 1");
  Value result;
  StrictSax sax(result, rules);
  if (!run_reader(text, sax)) return std::unexpected(sax.error);
  return result;
}

std::expected<Value, std::string> read_leading_members(std::string_view text,
                                                       const ReadRules& rules) {
  if (starts_with_bom(text)) return std::unexpected("expected value at line 1 column 1");
  Value result;
  StrictSax sax(result, rules);
  bool whole = run_reader(text, sax);
  if (!result.is_object()) return std::unexpected(whole ? "not an object" : sax.error);
  if (!whole) StrictSax::members_of(result).resize(sax.whole_members);
  return result;
}

std::string write(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  // Text beyond ASCII goes through the document writer (its replacement of invalid UTF-8
  // included); ASCII, the common case, is escaped here.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += write(Value(std::string(text)));
      return;
    }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put_field(std::string& out, std::string_view key, std::string_view text) {
  put_key(out, key);
  append_string(out, text);
  out += ',';
}

void put_field(std::string& out, std::string_view key, bool flag) {
  put_key(out, key);
  out += flag ? "true," : "false,";
}

namespace {
template <class N>
void put_number(std::string& out, std::string_view key, std::optional<N> n) {
  put_key(out, key);
  if (n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
  } else {
    out += "null";
  }
  out += ',';
}
}  // namespace

void put_field(std::string& out, std::string_view key, std::optional<std::uint64_t> n) {
  put_number(out, key, n);
}

void put_field(std::string& out, std::string_view key, std::optional<std::int64_t> n) {
  put_number(out, key, n);
}

std::string write_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

const Value* field(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_field(const Value& v, std::string_view key) {
  const Value* f = field(v, key);
  return f && f->is_string() ? &f->get_ref<const std::string&>() : nullptr;
}

std::string float_text(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+03"
  auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits;
  bool negative = sci.front() == '-';
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // The value is 0.digits × 10^(exponent + 1).
  int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: {
      // A huge text is not echoed whole.
      const auto& s = v.get_ref<const std::string&>();
      std::size_t cut = std::min<std::size_t>(s.size(), 64);
      while (cut < s.size() && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      return "string " + write(Value(s.substr(0, cut) + (cut < s.size() ? "…" : "")));
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    default: return "a value";
  }
}

std::string invalid_type(const Value& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe(v), wanted);
}

}  // namespace json
