#include "json.h"

namespace json {

namespace {

// Walks the parse with nlohmann's callback so that depth and duplicate keys are checked
// while reading rather than after the whole value was built.
struct Checker {
  const ReadRules& rules;
  std::string error;
};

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
  try {
    Value v = Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    if (!checker.error.empty()) return std::unexpected(checker.error);
    return v;
  } catch (const std::exception& e) {
    if (!checker.error.empty()) return std::unexpected(checker.error);
    return std::unexpected(std::string(e.what()));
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
