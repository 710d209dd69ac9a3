/*
 * Checks the event table against decode_hook_event and the installer, the id and path bounds, the
 * kind rules for each field, the two readings of background tasks, and peek_session_id on bodies
 * cut at kSessionPeekBytes. Payloads whose fields are read after decoding are kept in named
 * variables, because a HookEvent's views point into its payload.
 */
#include "bridge/hook_event.h"

#include <gtest/gtest.h>

#include "bridge/hooks.h"

namespace {

TEST(HookEvent, EachInstalledNameRoundTripsAndOthersAreOther) {
  for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
    const auto kind = static_cast<HookEventKind>(i);
    EXPECT_EQ(hook_event_name(kind), kHookEventNames[i]);
    // The temporary payload lives to the end of the full expression, which is long enough to read
    // kind.
    EXPECT_EQ(decode_hook_event({{"hook_event_name", kHookEventNames[i]}}).kind, kind) << kHookEventNames[i];
  }
  EXPECT_EQ(hook_event_name(HookEventKind::Other), "");
  // A different case, an empty name, a trailing space, a number, no name and a payload that isn't
  // an object all give Other.
  for (const json::Value& payload :
       {json::Value{{"hook_event_name", "stop"}}, json::Value{{"hook_event_name", ""}},
        json::Value{{"hook_event_name", "Stop "}}, json::Value{{"hook_event_name", 5}},
        json::Value{{"session_id", "s1"}}, json::Value::array({"Stop"})})
    EXPECT_EQ(decode_hook_event(payload).kind, HookEventKind::Other) << json::write(payload);

  // The installer writes one entry for each name of the table, in its order.
  json::Value doc = json::Value::object();
  // An empty document receives every entry; the expected result converts to true on success.
  ASSERT_TRUE(install_hooks(doc, "event", "decide"));
  std::vector<std::string> installed;
  // The order check holds only because the document's objects keep members in the order they were
  // added: the table's order isn't alphabetical, since SessionStart comes before SessionEnd.
  for (const auto& [name, groups] : doc["hooks"].items()) installed.push_back(name);
  EXPECT_EQ(installed, std::vector<std::string>(kHookEventNames.begin(), kHookEventNames.end()));
}

TEST(HookEvent, IdsPastTheirBoundMarkTheEventAndKeepTheirText) {
  // Exactly kMaxIdBytes still fits, because the bound is broken only above it.
  const std::string longest(kMaxIdBytes, 'i');
  const std::string too_long(kMaxIdBytes + 1, 'i');
  // kMaxIdBytes / 6 + 1 is 43 control bytes, which are written as 43 × 6 = 258 bytes, past 256.
  const std::string controls(kMaxIdBytes / 6 + 1, '\x01');  // few bytes, too long as written
  for (const char* key : {"session_id", "prompt_id", "tool_use_id", "agent_id", "tool_name"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(decode_hook_event({{key, longest}}).ids_fit);
    // A value that isn't text counts as absent, so it always fits.
    EXPECT_TRUE(decode_hook_event({{key, 7}}).ids_fit);
    for (const std::string& id : {too_long, controls})
      EXPECT_FALSE(decode_hook_event({{key, id}}).ids_fit);
  }
  // The asks are still released and held by the text as sent.
  const json::Value payload = {{"session_id", too_long}, {"agent_id", nullptr}, {"tool_name", false}};
  HookEvent e = decode_hook_event(payload);
  EXPECT_FALSE(e.ids_fit);
  EXPECT_EQ(e.session_id, too_long);
  EXPECT_FALSE(e.agent_id);
  EXPECT_TRUE(e.agent_key);
  EXPECT_FALSE(e.tool_name);
  EXPECT_FALSE(decode_hook_event({{"session_id", "s1"}}).agent_key);
}

TEST(HookEvent, FieldsOfTheWrongKindOrPastTheirBoundAreAbsent) {
  struct Case {
    json::Value value;
    bool path_kept;
  };
  // A path of exactly 4096 bytes stays. A path of 4097 ASCII bytes, or of 683 control bytes (4098
  // written), is dropped. An empty text is still present, and a list is the wrong kind.
  const std::vector<Case> paths = {
      {std::string(kMaxPathBytes, 'p'), true},
      {std::string(kMaxPathBytes + 1, 'p'), false},
      {std::string(kMaxPathBytes / 6 + 1, '\x01'), false},
      {"", true},
      {json::Value::array({"/a"}), false},
  };
  for (const auto& c : paths)
    for (const char* key : {"cwd", "transcript_path"}) {
      const json::Value payload = {{key, c.value}};
      HookEvent e = decode_hook_event(payload);
      const auto& path = std::string_view(key) == "cwd" ? e.cwd : e.transcript_path;
      EXPECT_EQ(path.has_value(), c.path_kept) << key << " " << json::write(c.value).size();
    }

  // Shown texts of the wrong kind become empty, while error, an optional, becomes absent.
  const json::Value texts = {{"prompt", 1}, {"agent_type", nullptr}, {"notification_type", true},
                             {"last_assistant_message", "Done"}, {"error", 3}};
  HookEvent shown = decode_hook_event(texts);
  EXPECT_EQ(shown.prompt, "");
  EXPECT_EQ(shown.agent_type, "");
  EXPECT_EQ(shown.notification_type, "");
  EXPECT_EQ(shown.last_assistant_message, "Done");
  EXPECT_FALSE(shown.error);

  // Only the boolean true sets is_interrupt; a string or a number does not.
  for (const auto& [value, interrupt] : std::vector<std::pair<json::Value, bool>>{
           {true, true}, {false, false}, {"true", false}, {1, false}})
    EXPECT_EQ(decode_hook_event({{"is_interrupt", value}}).is_interrupt, interrupt) << json::write(value);

  // Any JSON value is the tool's input or the suggestions, null included.
  json::Value payload = {{"tool_input", nullptr}, {"permission_suggestions", json::Value::array()}};
  HookEvent values = decode_hook_event(payload);
  // Pointer equality shows that the field points into payload itself.
  EXPECT_EQ(values.tool_input, &payload["tool_input"]);
  EXPECT_EQ(values.permission_suggestions, &payload["permission_suggestions"]);
  // A missing key leaves the pointer null, unlike a key whose value is null.
  EXPECT_EQ(decode_hook_event(json::Value::object()).tool_input, nullptr);

  const json::Value text = "not an object";
  HookEvent none = decode_hook_event(text);
  EXPECT_FALSE(none.session_id || none.cwd || none.tool_input || none.background_task_ids);
}

TEST(HookEvent, BackgroundTasksAsTheModelAndTheAsksReadThem) {
  struct Case {
    json::Value tasks;
    std::optional<std::size_t> kept;  // the model's tasks
    std::optional<std::vector<std::string_view>> ids;  // the ids the asks see
  };
  // An object and a two-text list give two tasks but only the object's id. A number entry makes
  // the tasks none yet keeps a1. A numeric id makes the tasks none and gives no ids. An empty list
  // gives zero of each, and an object leaves both absent.
  const std::vector<Case> cases = {
      {json::Value::array({{{"id", "a1"}, {"type", "agent"}}, json::Value::array({"b1", "shell"})}), 2,
       std::vector<std::string_view>{"a1"}},
      {json::Value::array({{{"id", "a1"}}, 7}), std::nullopt, std::vector<std::string_view>{"a1"}},
      {json::Value::array({{{"id", 1}}, {{"type", "agent"}}}), std::nullopt, std::vector<std::string_view>{}},
      {json::Value::array(), 0, std::vector<std::string_view>{}},
      {json::Value::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.tasks));
    json::Value payload = {{"background_tasks", c.tasks}};
    HookEvent e = decode_hook_event(payload);
    EXPECT_EQ(e.background_tasks.has_value(), c.kept.has_value());
    if (e.background_tasks && c.kept) {
      EXPECT_EQ(e.background_tasks->size(), *c.kept);
    }
    EXPECT_EQ(e.background_task_ids, c.ids);
  }
}

// A large body's session is read from its start, before the body is parsed.
TEST(HookEvent, PeeksTheSessionFromTheStartOfABody) {
  // pad fills the whole peek window, so anything written after it lies past kSessionPeekBytes.
  const std::string pad(kSessionPeekBytes, 'x');
  struct Case {
    std::string body;
    std::optional<std::string> session;
  };
  // The second body has spaces, a nested session_id and an escaped quote, and stops partway
  // through a member after the id. The other bodies give none: an id only in a nested object, a
  // number, an object, a top-level list, an id past the window, a cut key, an empty body and bytes
  // that aren't JSON.
  const std::vector<Case> cases = {
      {R"({"session_id":"s1","prompt":")" + pad + R"("})", "s1"},
      {R"( { "hook_event_name" : "Stop", "n":[1,{"session_id":"inner"}], "session_id" : "s\"2" , "x":)", "s\"2"},
      {R"({"a":{"session_id":"inner"}})", std::nullopt},
      {R"({"session_id":7,"x":1})", std::nullopt},
      {R"({"session_id":{"id":"s1"}})", std::nullopt},
      {R"([{"session_id":"s1"}])", std::nullopt},
      {R"({"prompt":")" + pad + R"(","session_id":"late"})", std::nullopt},  // past the peek
      {R"({"session_id")", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peek_session_id(c.body), c.session) << c.body.substr(0, 80);
}

}  // namespace
