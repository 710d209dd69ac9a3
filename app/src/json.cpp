#include "json.h"

#include <vector>

namespace json {

namespace {

// Walks the parse with nlohmann's callback so that depth and duplicate keys are checked
// while reading rather than after the whole value was built.
struct Checker {
  const ReadRules& rules;
  std::string error;
};

// Positions of the number tokens "-0" (no fraction, no exponent) outside strings.
std::vector<std::size_t> find_negative_zeros(std::string_view text) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      char next = i + 2 < text.size() ? text[i + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) at.push_back(i);
    }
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

}  // namespace

std::expected<Value, std::string> read(std::string_view text, const ReadRules& rules) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::unexpected("expected value at line 1 column 1");
  Checker checker{rules, {}};
  std::vector<std::vector<std::string>> keys;  // keys seen, one list per open object
  auto cb = [&](int depth, Value::parse_event_t event, Value& parsed) -> bool {
    if (!checker.error.empty()) return false;
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) + 1 > rules.max_depth) {
          checker.error = "recursion limit exceeded";
          return false;
        }
        if (event == Value::parse_event_t::object_start) keys.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Value::parse_event_t::key:
        if (rules.reject_duplicates && !keys.empty()) {
          const auto& k = parsed.get_ref<const std::string&>();
          for (const auto& seen : keys.back())
            if (seen == k) {
              checker.error = "duplicate field `" + k + "`";
              return false;
            }
          keys.back().push_back(k);
        }
        break;
      default:
        break;
    }
    return true;
  };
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
    Value v = Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    if (!checker.error.empty()) return std::unexpected(checker.error);
    return v;
  } catch (const std::exception& e) {
    if (!checker.error.empty()) return std::unexpected(checker.error);
    return std::unexpected(clean_message(e.what()));
  }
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
