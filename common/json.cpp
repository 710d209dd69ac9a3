#include "common/json.h"

#include <cstring>
#include <unordered_set>
#include <vector>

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

// nlohmann's document builder with the reader's rules checked as the events arrive, so a
// deep or repeated structure is refused before it is built. (nlohmann's callback parser does
// the same checks but is quadratic in the length of an array.)
struct StrictSax {
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;
  Dom dom;
  const ReadRules& rules;
  std::size_t depth = 0;
  std::vector<std::unordered_set<std::string>> keys;  // keys seen, one set per open object
  std::string error;

  StrictSax(Value& result, const ReadRules& r) : dom(result, /*allow_exceptions=*/false), rules(r) {}

  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) {
    return dom.number_float(v, s);
  }
  bool string(Value::string_t& v) { return dom.string(v); }
  bool binary(Value::binary_t& v) { return dom.binary(v); }
  bool enter() {
    if (++depth > rules.max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (rules.reject_duplicates) keys.emplace_back();
    return dom.start_object(n);
  }
  bool key(Value::string_t& k) {
    if (rules.reject_duplicates && !keys.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    return dom.key(k);
  }
  bool end_object() {
    --depth;
    if (rules.reject_duplicates) keys.pop_back();
    return dom.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom.start_array(n); }
  bool end_array() {
    --depth;
    return dom.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = clean_message(e.what());
    return false;
  }
};

}  // namespace

std::expected<Value, std::string> read(std::string_view text, const ReadRules& rules) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::unexpected("expected value at line 1 column 1");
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
  Value result;
  StrictSax sax(result, rules);
  try {
    bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !sax.error.empty())
      return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  } catch (const std::exception& e) {  // allocation failures and the like
    return std::unexpected(clean_message(e.what()));
  }
  return result;
}

std::string write(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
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

}  // namespace json
