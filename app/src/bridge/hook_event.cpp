/*
 * Decodes a hook payload into a HookEvent and maps event names to kinds through the header's
 * table. decode_hook_event walks the payload's members once and keeps views and pointers into it.
 * It then applies the id and path bounds through longer_than and written_size. peek_session_id
 * reads only a body's first kSessionPeekBytes, with a SAX pass that stops at the top-level session
 * id.
 */
#include "bridge/hook_event.h"

#include "common/text.h"

namespace {

// Whether `text`, written as JSON, takes more than `bytes`. A byte takes at most six written
// (a control character), so a text that short is counted no further.
bool longer_than(std::string_view text, std::size_t bytes) {
  // Worked numbers with a bound of 256: a 42-byte text can be written as at most 252 bytes, so it
  // is settled without a scan. A 43-byte text could reach 258, so written_size counts it. A
  // 257-byte text fails at once.
  return text.size() > bytes || (text.size() * 6 > bytes && written_size(text) > bytes);
}

std::optional<Task> parse_task(const json::Value& v) {
  Task t;
  // fields and kKeys pair by index, and the list form fills fields in the same order: a list maps
  // to id, type, status, description, command.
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
    // An empty list gives a task with every field empty; a list of more than five entries gives
    // none.
    if (v.size() > 5) return std::nullopt;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!v[k].is_string()) return std::nullopt;
      *fields[k] = v[k].get<std::string>();
    }
    return t;
  }
  return std::nullopt;
}

// The ids are views into the strings of `tasks`. Entries that aren't objects, or have no text id,
// are skipped here, where parse_task_list would give none.
std::vector<std::string_view> background_task_ids(const json::Value& tasks) {
  std::vector<std::string_view> ids;
  for (const auto& t : tasks)
    if (const std::string* id = t.is_object() ? json::text_field(t, "id") : nullptr) ids.push_back(*id);
  return ids;
}

// All or nothing: if parse_task rejects one entry, the whole list is none.
std::optional<std::vector<Task>> parse_task_list(const json::Value& list) {
  std::vector<Task> tasks;
  tasks.reserve(list.size());
  for (const auto& element : list) {
    auto task = parse_task(element);
    if (!task) return std::nullopt;
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Reads events until the top-level "session_id" has its value, then stops the parse.
struct SessionPeek : nlohmann::json_sax<json::Value> {
  int depth = 0;
  // Set by each top-level key and held through that key's value, nested levels included, until the
  // next top-level key.
  bool next_is_session = false;
  std::optional<std::string> session;

  // Returning false from a SAX callback stops the parse, so any non-text value under the top-level
  // session_id, object or list included, ends the peek with no id.
  bool value() { return !(depth == 1 && next_is_session); }  // any other value there: no id
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth == 1 && next_is_session) {
      // Stopping here leaves the rest of the body unread; the parser has already decoded escapes,
      // so the id comes out as plain text.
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
    // Keys of nested objects leave the flag alone, so a session_id found only inside another
    // object gives nothing.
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
  // Cutting the body at kSessionPeekBytes bounds the work for any body. If the cut falls before
  // the session id, the pass ends in a parse error with no id. The parse's result is ignored,
  // because an early stop and an error both return false; peek.session alone tells whether the id
  // was read.
  std::string_view start = body.substr(0, kSessionPeekBytes);
  (void)json::Value::sax_parse(start.begin(), start.end(), &peek, nlohmann::detail::input_format_t::json,
                               false);
  return peek.session;
}

std::string_view hook_event_name(HookEventKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // Other's index equals the table's size, so Other and any larger value give an empty view.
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
    // ASCII bytes: a quote or backslash takes 2, a printable byte 1, the five short escapes 2, any
    // other control character 6. Example: a, a quote and a newline take 1 + 2 + 2 = 5 bytes.
    if (c < 0x80) {
      size += c == '"' || c == '\\' ? 2
              : c >= 0x20         ? 1
              : c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2
                                  : 6;
      ++i;
      continue;
    }
    // A valid multibyte character counts its own bytes. An invalid one counts 3 per byte, the
    // UTF-8 length of U+FFFD, as an upper bound.
    Utf8Char ch = decode_utf8_at(text, i, Utf8Rule::Strict);
    size += ch.valid ? ch.length : 3 * ch.length;  // each invalid byte at most one U+FFFD
    i += ch.length;
  }
  return size;
}

HookEvent decode_hook_event(const json::Value& payload) {
  HookEvent e;
  if (!payload.is_object()) return e;
  // One pass over the members: an object holds each key once.
  for (const auto& [key, value] : payload.get_ref<const json::Value::object_t&>()) {
    // text is set only for string values, so each optional field below is absent when the value is
    // of another kind.
    const std::optional<std::string_view> text =
        value.is_string() ? std::optional<std::string_view>(value.get_ref<const std::string&>())
                          : std::nullopt;
    if (key == "hook_event_name") {
      if (text) e.kind = hook_event_kind(*text);
    } else if (key == "session_id") {
      e.session_id = text;
    } else if (key == "prompt_id") {
      e.prompt_id = text;
    } else if (key == "tool_use_id") {
      e.tool_use_id = text;
    } else if (key == "agent_id") {
      e.agent_id = text;
      // Set for any value, null included, so a key sent as null can be told apart from no key.
      e.agent_key = true;
    } else if (key == "tool_name") {
      e.tool_name = text;
    } else if (key == "tool_input") {
      e.tool_input = &value;
    } else if (key == "cwd") {
      e.cwd = text;
    } else if (key == "transcript_path") {
      e.transcript_path = text;
    } else if (key == "agent_type") {
      e.agent_type = text.value_or(std::string_view());
    } else if (key == "prompt") {
      e.prompt = text.value_or(std::string_view());
    } else if (key == "notification_type") {
      e.notification_type = text.value_or(std::string_view());
    } else if (key == "last_assistant_message") {
      e.last_assistant_message = text.value_or(std::string_view());
    } else if (key == "error") {
      e.error = text;
    } else if (key == "is_interrupt") {
      e.is_interrupt = value.is_boolean() && value.get<bool>();
    } else if (key == "background_tasks") {
      // A value that isn't a list leaves both fields absent. A list sets both, though the tasks
      // are none if one entry is malformed.
      if (value.is_array()) {
        e.background_tasks = parse_task_list(value);
        e.background_task_ids = background_task_ids(value);
      }
    } else if (key == "permission_suggestions") {
      e.permission_suggestions = &value;
    }
  }
  // An over-long id keeps its text, so the held asks still match on session_id; only ids_fit
  // records the breach.
  for (const auto& id : {e.session_id, e.prompt_id, e.tool_use_id, e.agent_id, e.tool_name})
    if (id && longer_than(*id, kMaxIdBytes)) e.ids_fit = false;
  // A path too long to name a file is taken as absent.
  for (auto* path : {&e.cwd, &e.transcript_path})
    if (*path && longer_than(**path, kMaxPathBytes)) path->reset();
  return e;
}

std::optional<std::vector<Task>> parse_background_tasks(const json::Value& payload) {
  const json::Value* list = json::field(payload, "background_tasks");
  if (!list || !list->is_array()) return std::nullopt;
  return parse_task_list(*list);
}
