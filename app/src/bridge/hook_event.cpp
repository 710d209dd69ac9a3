#include "bridge/hook_event.h"

#include "common/text.h"

namespace {

std::optional<std::string_view> text_of(const json::Value& payload, std::string_view key) {
  const std::string* s = json::text_field(payload, key);
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::string_view text_or_empty(const json::Value& payload, std::string_view key) {
  const std::string* s = json::text_field(payload, key);
  return s ? std::string_view(*s) : std::string_view();
}

bool longer_than(std::string_view text, std::size_t bytes) {
  return text.size() > bytes || written_size(text) > bytes;
}

// A path field, when it is text short enough to name a file.
std::optional<std::string_view> bounded_path(const json::Value& payload, std::string_view key) {
  auto path = text_of(payload, key);
  return path && !longer_than(*path, kMaxPathBytes) ? path : std::nullopt;
}

std::optional<Task> parse_task(const json::Value& v) {
  Task t;
  std::string* fields[] = {&t.id, &t.type, &t.status, &t.description, &t.command};
  static constexpr const char* kKeys[] = {"id", "type", "status", "description", "command"};
  if (v.is_object()) {
    for (std::size_t k = 0; k < 5; ++k) {
      const json::Value* f = json::field(v, kKeys[k]);
      if (!f) continue;
      if (!f->is_string()) return std::nullopt;
      *fields[k] = f->get<std::string>();
    }
    return t;
  }
  if (v.is_array()) {
    if (v.size() > 5) return std::nullopt;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!v[k].is_string()) return std::nullopt;
      *fields[k] = v[k].get<std::string>();
    }
    return t;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> background_task_ids(const json::Value& payload) {
  const json::Value* tasks = json::field(payload, "background_tasks");
  if (!tasks || !tasks->is_array()) return std::nullopt;
  std::vector<std::string_view> ids;
  for (const auto& t : *tasks)
    if (const std::string* id = t.is_object() ? json::text_field(t, "id") : nullptr) ids.push_back(*id);
  return ids;
}

// Reads events until the top-level "session_id" has its value, then stops the parse.
struct SessionPeek : nlohmann::json_sax<json::Value> {
  int depth = 0;
  bool next_is_session = false;
  std::optional<std::string> session;

  bool value() { return !(depth == 1 && next_is_session); }  // any other value there: no id
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth == 1 && next_is_session) {
      session = text;
      return false;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (!value()) return false;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return depth > 0;
  }
  bool start_array(std::size_t) override {
    if (!value() || depth == 0) return false;  // a top-level list has no session
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override {
    if (depth == 1) next_is_session = name == "session_id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::optional<std::string> peek_session_id(std::string_view body) {
  SessionPeek peek;
  std::string_view start = body.substr(0, kSessionPeekBytes);
  (void)json::Value::sax_parse(start.begin(), start.end(), &peek, nlohmann::detail::input_format_t::json,
                               false);
  return peek.session;
}

std::string_view hook_event_name(HookEventKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kHookEventNames.size() ? kHookEventNames[index] : std::string_view();
}

HookEventKind hook_event_kind(std::string_view name) {
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i)
    if (kHookEventNames[i] == name) return static_cast<HookEventKind>(i);
  return HookEventKind::Other;
}

std::size_t written_size(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      size += c == '"' || c == '\\' ? 2
              : c >= 0x20         ? 1
              : c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2
                                  : 6;
      ++i;
      continue;
    }
    Utf8Char ch = decode_utf8_at(text, i, Utf8Rule::Strict);
    size += ch.valid ? ch.length : 3 * ch.length;  // each invalid byte at most one U+FFFD
    i += ch.length;
  }
  return size;
}

HookEvent decode_hook_event(const json::Value& payload) {
  HookEvent e;
  if (!payload.is_object()) return e;
  if (auto name = text_of(payload, "hook_event_name")) e.kind = hook_event_kind(*name);
  e.session_id = text_of(payload, "session_id");
  e.prompt_id = text_of(payload, "prompt_id");
  e.tool_use_id = text_of(payload, "tool_use_id");
  e.agent_id = text_of(payload, "agent_id");
  e.agent_key = json::field(payload, "agent_id") != nullptr;
  e.tool_name = text_of(payload, "tool_name");
  for (const auto& id : {e.session_id, e.prompt_id, e.tool_use_id, e.agent_id, e.tool_name})
    if (id && longer_than(*id, kMaxIdBytes)) e.ids_fit = false;
  e.tool_input = json::field(payload, "tool_input");
  e.cwd = bounded_path(payload, "cwd");
  e.transcript_path = bounded_path(payload, "transcript_path");
  e.agent_type = text_or_empty(payload, "agent_type");
  e.prompt = text_or_empty(payload, "prompt");
  e.notification_type = text_or_empty(payload, "notification_type");
  e.last_assistant_message = text_or_empty(payload, "last_assistant_message");
  e.error = text_of(payload, "error");
  const json::Value* interrupt = json::field(payload, "is_interrupt");
  e.is_interrupt = interrupt && interrupt->is_boolean() && interrupt->get<bool>();
  e.background_tasks = parse_background_tasks(payload);
  e.background_task_ids = background_task_ids(payload);
  e.permission_suggestions = json::field(payload, "permission_suggestions");
  return e;
}

std::optional<std::vector<Task>> parse_background_tasks(const json::Value& payload) {
  const json::Value* list = json::field(payload, "background_tasks");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Task> tasks;
  tasks.reserve(list->size());
  for (const auto& element : *list) {
    auto task = parse_task(element);
    if (!task) return std::nullopt;
    tasks.push_back(std::move(*task));
  }
  return tasks;
}
