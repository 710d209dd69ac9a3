/*
 * Exercises the session model by sending hook payloads through a Bridge fixture, which wraps one
 * SharedState whose app records emissions instead of delivering them. Each test then reads back
 * either the stored Session, copied under the sessions lock, or the last `sessions` list emitted
 * to the page. Recorded sessions are replayed from the source tree's testdata, while hand-built
 * events probe late, repeated, malformed and oversized input. Other tests drive the side paths
 * directly: check_interrupts against a transcript on disk, settle_needs_you, end_live_states,
 * purging and snapshots, and the byte bounds of the direct JSON writer, which is compared against
 * a document built key by key here. Because emitted() drains the recording, each test must read
 * emissions in the order it sends events.
 */
#include "bridge/sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

namespace {

// The session record as a JSON document, key by key: what the direct writer must match.
json::Value opt_number(const std::optional<std::uint64_t>& v) {
  // An absent time is written as JSON null rather than left out, so the expected document keeps
  // every key.
  return v ? json::Value(*v) : json::Value(nullptr);
}

// A missing caption becomes null; a present one becomes an object with name before detail, the
// order the writer must follow.
json::Value caption_json(const std::optional<Caption>& caption) {
  if (!caption) return nullptr;
  return json::Value{{"name", caption->name}, {"detail", caption->detail}};
}

// Builds the expected document without calling write_sessions_json, with keys in the order the
// direct writer emits them. Members such as toolUseId and an agent's sixth member are left out
// because the page never receives them.
json::Value session_json(const Session& s) {
  json::Value agents = json::Value::array();
  for (const auto& a : s.agents)
    agents.push_back({{"id", a.id},
                      {"kind", a.kind},
                      {"description", a.description},
                      {"startedMs", a.startedMs},
                      {"tool", caption_json(a.tool)}});
  // A task is written without its type member: only id, status, description and command reach the
  // page.
  json::Value tasks = json::Value::array();
  for (const auto& t : s.tasks)
    tasks.push_back({{"id", t.id}, {"status", t.status}, {"description", t.description}, {"command", t.command}});
  json::Value v = json::Value::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["cwd"] = s.cwd;
  v["working"] = s.working;
  v["needsYou"] = s.needsYou;
  v["compacting"] = s.compacting;
  v["tool"] = caption_json(s.tool);
  v["snippet"] = s.snippet;
  v["lastMessage"] = s.lastMessage;
  v["agents"] = std::move(agents);
  v["toolStartedMs"] = opt_number(s.toolStartedMs);
  v["turnStartedMs"] = opt_number(s.turnStartedMs);
  v["lastTurnMs"] = opt_number(s.lastTurnMs);
  v["doneAtMs"] = opt_number(s.doneAtMs);
  v["error"] = caption_json(s.error);
  v["errorAtMs"] = opt_number(s.errorAtMs);
  v["lastEventMs"] = s.lastEventMs;
  v["tasks"] = std::move(tasks);
  // Tokens are null when absent, otherwise an object of input then output.
  v["tokens"] = s.tokens ? json::Value{{"input", s.tokens->input}, {"output", s.tokens->output}}
                         : json::Value(nullptr);
  return v;
}

namespace fs = std::filesystem;

// Fixture transcripts and recorded hook sessions are read in place from the source tree, located
// through the QS_SOURCE_DIR definition.
const fs::path kFixtures = fs::path(QS_SOURCE_DIR) / "app/src/testdata/claude-code";

// Gives one payload per non-empty line. Every line of a fixture must parse, since the read result
// is dereferenced directly.
std::vector<json::Value> load_events(const std::string& file) {
  std::ifstream in(kFixtures / file);
  std::vector<json::Value> events;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) events.push_back(*json::read(line));
  return events;
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// code under test reads the file. Append mode also creates a missing file, which the transcript
// tests rely on.
void append(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// Reads raw bytes so a fixture transcript is appended unchanged, line feeds included.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Test fixture around one SharedState. Events go through the same decode_hook_event and
// handle_hook_event path as real payloads.
struct Bridge {
  SharedState shared;
  Bridge() {
    shared.app = platform::make_recording_app();
    // Drains anything emitted while the recording app was set up, so a test's first emitted()
    // holds only what its own events produced.
    platform::take_emitted(shared.app);
  }
  // Returns handle_hook_event's number: 0 when nothing changed, 1 for no sound, 2 for done, 3 for
  // needs you.
  unsigned send(json::Value payload) { return handle_hook_event(shared, decode_hook_event(payload)); }
  std::vector<platform::Emitted> emitted() { return platform::take_emitted(shared.app); }
  // The session as the page last saw it.
  json::Value last_seen(const std::string& id) {
    // Stays null when no emitted list holds the id. Since emitted() drains the recording, a second
    // call sees only emissions made after the first.
    json::Value found;
    // Later lists overwrite earlier matches, so the result is the session as of the last
    // `sessions` emission.
    for (const auto& e : emitted())
      if (e.event == "sessions") {
        json::Value list = *json::read(e.payload);
        for (const auto& s : list)
          if (s["id"] == id) found = s;
      }
    return found;
  }
  // Copies the stored Session under the sessions lock; at() throws for an id the model doesn't
  // hold, which fails the test.
  Session session(const std::string& id) {
    std::lock_guard guard(shared.sessions.lock);
    return shared.sessions.value.at(id);
  }
};

// Every helper event names session s1 and a working directory whose last folder, shop, becomes the
// session name.
json::Value event(std::string name, json::Value extra = json::Value::object()) {
  json::Value v = {{"session_id", "s1"}, {"cwd", "/home/ana/src/shop"}, {"hook_event_name", name}};
  // Extra keys are applied after the defaults, so a test can override session_id or cwd.
  for (auto& [k, x] : extra.items()) v[k] = x;
  return v;
}

// Replays a complete recorded session against a real transcript file, then checks the sounds, the
// list after the subagent starts and the final state after Stop.
TEST(SessionReplay, FullSessionGivesTheSessionsAndSounds) {
  TempDir dir;
  fs::path transcript = dir.path / "b8512c4a.jsonl";
  // An earlier turn's usage sits before the prompt's offset and must not count.
  append(transcript,
         R"({"requestId":"req_old","message":{"usage":{"input_tokens":1000,"output_tokens":1000}}})"
         "\n");
  // The subagent's metadata sits in <transcript without .jsonl>/subagents. Its description opens
  // with a line feed and padding, and the reader keeps only the trimmed first non-empty line, "Say
  // hi".
  fs::create_directories(dir.path / "b8512c4a/subagents");
  append(dir.path / "b8512c4a/subagents/agent-add9d9320a451de61.meta.json",
         R"({"agentType":"general-purpose","description":"\n  Say hi  \nthen stop"})");

  Bridge bridge;
  std::vector<unsigned> sounds;
  json::Value after_start, after_end;
  for (auto payload : load_events("session-full.jsonl")) {
    // Every payload is pointed at the temporary transcript so token counts come from it, not from
    // the path recorded in the fixture.
    payload["transcript_path"] = transcript.string();
    std::string name = payload["hook_event_name"];
    // The turn's lines are appended only at Stop, after the prompt recorded its offset, so only
    // they are counted.
    if (name == "Stop") append(transcript, read_whole(kFixtures / "transcript-full.jsonl"));
    sounds.push_back(bridge.send(payload));
    auto emitted = bridge.emitted();
    if (name == "SubagentStart") after_start = *json::read(emitted.back().payload);
    // At Stop the handler makes two emissions: stats first, then the sessions list.
    if (name == "Stop") {
      ASSERT_EQ(emitted.size(), 2u);
      EXPECT_EQ(emitted[0].event, "stats");
      after_end = *json::read(emitted[1].payload);
    }
    // SessionEnd removes the only session, leaving an empty list.
    if (name == "SessionEnd") {
      EXPECT_EQ(emitted.back().payload, "[]");
    }
  }
  // Thirteen events: the fourth asks for the user (3), the twelfth ends the turn (2), the rest
  // play no sound (1). No entry is 0.
  EXPECT_EQ(sounds, (std::vector<unsigned>{1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 2, 1}));

  // The Agent call's caption uses the subagent's description as its detail.
  const auto& agent = after_start[0]["agents"][0];
  EXPECT_EQ(agent["id"], "add9d9320a451de61");
  EXPECT_EQ(agent["kind"], "general-purpose");
  EXPECT_EQ(agent["description"], "Say hi");
  EXPECT_EQ(after_start[0]["tool"], (json::Value{{"name", "Agent"}, {"detail", "Say hi"}}));

  ASSERT_EQ(after_end.size(), 1u);
  const auto& s = after_end[0];
  EXPECT_EQ(s["name"], "shop");
  EXPECT_EQ(s["working"], false);
  EXPECT_EQ(s["needsYou"], false);
  EXPECT_TRUE(s["tool"].is_null());
  EXPECT_EQ(s["snippet"], "do everything");
  EXPECT_EQ(s["lastMessage"], "All done.");
  EXPECT_EQ(s["agents"], json::Value::array());
  EXPECT_EQ(s["tasks"], json::Value::array());
  EXPECT_EQ(s["error"], (json::Value{{"name", "Bash failed"}, {"detail", "cat does-not-exist.txt"}}));
  // The earlier request's 1000 input and 1000 output tokens lie before the prompt's offset and are
  // absent from these totals.
  EXPECT_EQ(s["tokens"], (json::Value{{"input", 14530}, {"output", 95}}));  // once per requestId
  // A finished turn stamps doneAtMs with the time of its last event, and the turn's start is no
  // later than that.
  EXPECT_EQ(s["doneAtMs"], s["lastEventMs"]);
  EXPECT_LE(s["turnStartedMs"].get<std::uint64_t>(), s["doneAtMs"].get<std::uint64_t>());
  EXPECT_TRUE(s["lastTurnMs"].is_number_unsigned());
}

// The session after replaying the first `count` events of a recorded session.
TEST(SessionReplay, RecordedSessionsStepByStep) {
  // Each case replays the first `count` events of one fixture in a fresh Bridge and checks values
  // of the last emitted list by JSON pointer.
  struct Case {
    std::string file;
    std::size_t count;
    std::vector<std::pair<std::string, json::Value>> want;  // JSON pointer, value
  } cases[] = {
      {"session-err.jsonl", 3,
       {{"/error", {{"name", "Turn failed"}, {"detail", "API Error: 400 fake bad request (again)"}}}, {"/working", false},
        {"/doneAtMs", nullptr}, {"/lastMessage", ""}}},
      {"session-fail.jsonl", 4,
       {{"/error", {{"name", "Bash failed"}, {"detail", "cat does-not-exist.txt"}}},
        {"/tool", nullptr}, {"/working", true}}},
      {"session-fail.jsonl", 7, {{"/lastMessage", "Finished."}, {"/working", false}}},
      {"session-compact.jsonl", 6, {{"/compacting", true}, {"/working", false}}},
      {"session-compact.jsonl", 8, {{"/compacting", false}, {"/agents", json::Value::array()}}},
      {"session-int1.jsonl", 5,
       {{"/needsYou", true}, {"/toolStartedMs", nullptr},
        {"/tool", {{"name", "Bash"}, {"detail", "touch made-by-bash.txt && ls /tmp > tmp-listing.txt"}}}}},
      {"session-int1.jsonl", 6, {{"/needsYou", false}, {"/tool", nullptr}, {"/working", true}}},
      {"session-int1.jsonl", 8, {{"/working", false}, {"/lastMessage", "Done."}}},
      {"session-subtool.jsonl", 5,
       {{"/agents/0/kind", "general-purpose"},
        {"/agents/0/tool", {{"name", "Bash"}, {"detail", "echo SUBAGENT-ECHO-OUTPUT"}}},
        {"/tool", {{"name", "Agent"}, {"detail", "Run echo"}}}}},
      {"session-subtool.jsonl", 6, {{"/agents/0/tool", nullptr}, {"/tool/name", "Agent"}}},
      {"session-subtool.jsonl", 7, {{"/agents", json::Value::array()}}},
      {"session-auto-block.jsonl", 5, {{"/working", false}, {"/lastMessage", "Done."}}},
  };
  for (const auto& c : cases) {
    auto events = load_events(c.file);
    ASSERT_LE(c.count, events.size()) << c.file;
    Bridge bridge;
    // Events are sent in recorded order, and the session to inspect is the one named by the
    // fixture's first event.
    for (std::size_t i = 0; i < c.count; ++i) bridge.send(events[i]);
    json::Value s = bridge.last_seen(events[0]["session_id"]);
    for (const auto& [pointer, value] : c.want)
      EXPECT_EQ(s[json::Value::json_pointer(pointer)], value) << c.file << " after " << c.count << " " << pointer;
  }
}

// Pins the exact bytes: key order, the escaped quote in the id, and null for every absent
// optional.
TEST(SessionJson, KeysInOrderAndAbsentValuesAsNull) {
  Session s;
  s.id = "a\"b";
  s.name = "shop";
  s.cwd = "/x/shop";
  s.working = true;
  s.tool = Caption{"Bash", "ls"};
  // Neither the agent's sixth member nor the session's toolUseId may appear in the output.
  s.agents.push_back(Agent{"ag", "general", "desc", 5, std::nullopt, "hidden"});
  s.turnStartedMs = 7;
  s.lastEventMs = 9;
  s.tasks.push_back(Task{"t1", "shell", "running", "d", "npm test"});
  s.tokens = Tokens{3, 4};
  s.toolUseId = "never sent";
  EXPECT_EQ(write_sessions_json({s}),
            R"([{"id":"a\"b","name":"shop","cwd":"/x/shop","working":true,"needsYou":false,)"
            R"("compacting":false,"tool":{"name":"Bash","detail":"ls"},"snippet":"","lastMessage":"",)"
            R"("agents":[{"id":"ag","kind":"general","description":"desc","startedMs":5,"tool":null}],)"
            R"("toolStartedMs":null,"turnStartedMs":7,"lastTurnMs":null,"doneAtMs":null,"error":null,)"
            R"("errorAtMs":null,"lastEventMs":9,"tasks":[{"id":"t1","status":"running",)"
            R"("description":"d","command":"npm test"}],"tokens":{"input":3,"output":4}}])");
}

// Payloads that are not objects, or that lack a text session_id, return 0 and emit nothing; a
// numeric id is rejected like a missing one.
TEST(HandleHookEvent, PayloadsThatNameNoSessionChangeNothing) {
  Bridge bridge;
  for (json::Value bad : {json::Value(nullptr), json::Value("text"), json::Value::array({1}),
                          json::Value{{"session_id", 5}, {"hook_event_name", "Stop"}},
                          json::Value{{"hook_event_name", "UserPromptSubmit"}}}) {
    EXPECT_EQ(bridge.send(bad), 0u) << bad.dump();
  }
  // A SessionEnd for a session the model doesn't hold also returns 0.
  EXPECT_EQ(bridge.send(event("SessionEnd")), 0u);  // unknown session: no emit
  EXPECT_TRUE(bridge.emitted().empty());

  // No event name, wrong field types: the session is still made, with defaults.
  EXPECT_EQ(bridge.send({{"session_id", "s2"}, {"cwd", 42}, {"prompt_id", 3}}), 1u);
  // A cwd that isn't text yields an empty cwd and an empty name; a numeric prompt_id doesn't stop
  // the session from being made.
  json::Value s = bridge.last_seen("s2");
  EXPECT_EQ(s["cwd"], "");
  EXPECT_EQ(s["name"], "");
  // A non-text prompt leaves the snippet empty, yet the event still counts as a change and returns
  // 1.
  EXPECT_EQ(bridge.send({{"session_id", "s2"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", 7}}), 1u);
  EXPECT_EQ(bridge.last_seen("s2")["snippet"], "");
}

// Traces prompt p1 through tool t1, a late PreToolUse of t1, a second tool t2 and two Stops, then
// a late PostToolUse and a reused prompt id.
TEST(HandleHookEvent, LateEventsOfFinishedToolsAndPrompts) {
  Bridge bridge;
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p1"}, {"prompt", "fix it"}}));
  bridge.send(event("PreToolUse", {{"prompt_id", "p1"}, {"tool_name", "Read"},
                                   {"tool_input", {{"file_path", "/a/b.txt"}}}, {"tool_use_id", "t1"}}));
  // PostToolUse records t1 among the finished tool ids, which is what the next PreToolUse is
  // checked against.
  bridge.send(event("PostToolUse", {{"prompt_id", "p1"}, {"tool_use_id", "t1"}}));
  // The PreToolUse of a finished tool arrives late: the tool doesn't come back.
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"prompt_id", "p1"}, {"tool_name", "Read"}, {"tool_use_id", "t1"}})), 1u);
  // The late event returns 1, yet the tool caption stays null.
  EXPECT_TRUE(bridge.last_seen("s1")["tool"].is_null());

  bridge.send(event("PreToolUse", {{"prompt_id", "p1"}, {"tool_name", "Grep"},
                                   {"tool_input", {{"pattern", "x"}}}, {"tool_use_id", "t2"}}));
  // Stop ends the turn while t2 still shows, returning the done sound 2.
  EXPECT_EQ(bridge.send(event("Stop", {{"prompt_id", "p1"}, {"last_assistant_message", "done"},
                                       {"background_tasks", json::Value::array()}})), 2u);
  Session first = bridge.session("s1");
  // Drains the emissions so the loop below sees only what the second Stop sends.
  bridge.emitted();

  // A second Stop of the same prompt ends nothing again and plays nothing.
  EXPECT_EQ(bridge.send(event("Stop", {{"prompt_id", "p1"}, {"last_assistant_message", "again"},
                                       {"background_tasks", json::Value::array({{{"id", "x"}, {"type", "shell"}}})}})), 1u);
  // The repeated Stop keeps the first done time, turn length and last message. It ignores its task
  // list and adds no second entry to donePromptIds.
  Session again = bridge.session("s1");
  EXPECT_EQ(again.doneAtMs, first.doneAtMs);
  EXPECT_EQ(again.lastTurnMs, first.lastTurnMs);
  EXPECT_EQ(again.lastMessage, "done");
  EXPECT_TRUE(again.tasks.empty());
  EXPECT_EQ(again.donePromptIds.size(), 1u);
  // No stats emission means the repeated Stop recorded no second turn.
  for (const auto& e : bridge.emitted()) EXPECT_NE(e.event, "stats");

  // A PostToolUse of the finished prompt records its id and clears the tool, but starts no turn.
  {
    // A tool is planted directly under the lock so the late PostToolUse has something to clear.
    std::lock_guard guard(bridge.shared.sessions.lock);
    auto& s = bridge.shared.sessions.value.at("s1");
    s.tool = Caption{"Bash", ""};
    s.toolUseId = "t3";
  }
  bridge.send(event("PostToolUse", {{"prompt_id", "p1"}, {"tool_use_id", "t3"}}));
  Session post = bridge.session("s1");
  // working stays false because an event of a finished prompt does not reopen the turn.
  EXPECT_FALSE(post.working);
  EXPECT_FALSE(post.tool);
  EXPECT_EQ(post.doneToolIds.back(), "t3");

  // A new prompt with an id already finished still starts the turn.
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p1"}, {"prompt", "\n  more  \n"}}));
  // Reusing a finished prompt id at UserPromptSubmit starts a turn. The snippet is the prompt
  // trimmed of its surrounding line feeds and spaces, and the last message is reset.
  Session next = bridge.session("s1");
  EXPECT_TRUE(next.working);
  EXPECT_FALSE(next.doneAtMs);
  EXPECT_EQ(next.snippet, "more");
  EXPECT_EQ(next.lastMessage, "");
}

// The late PreToolUse still purges idle sessions, and their window entries go with them.
TEST(HandleHookEvent, ALateToolEventDropsTheWindowsOfTheSessionsItPurged) {
  // s1 ends up with t1 finished, so the third PreToolUse below is a late event that changes
  // nothing for s1 itself.
  Bridge bridge;
  bridge.send(event("PreToolUse", {{"tool_name", "Read"}, {"tool_use_id", "t1"}}));
  bridge.send(event("PostToolUse", {{"tool_name", "Read"}, {"tool_use_id", "t1"}}));
  {
    std::lock_guard guard(bridge.shared.sessions.lock);
    Session idle;
    idle.id = "idle";
    // One second past kSessionIdleLimitMs, so the purge run by the next event removes this
    // session.
    idle.lastEventMs = now_ms() - kSessionIdleLimitMs - 1000;
    bridge.shared.sessions.value.emplace(idle.id, idle);
  }
  {
    std::lock_guard guard(bridge.shared.windows.lock);
    // A window entry keyed by the idle session's id, which must go together with the session.
    bridge.shared.windows.value["idle"] = WindowEntry{true, 7, 0};
  }
  bridge.send(event("PreToolUse", {{"tool_name", "Read"}, {"tool_use_id", "t1"}}));
  {
    std::lock_guard guard(bridge.shared.sessions.lock);
    EXPECT_FALSE(bridge.shared.sessions.value.contains("idle"));
  }
  std::lock_guard guard(bridge.shared.windows.lock);
  EXPECT_FALSE(bridge.shared.windows.value.contains("idle"));
}

TEST(HandleHookEvent, NeedsYouCompactingAndTheToolClock) {
  Bridge bridge;
  // A PreToolUse starts the tool clock.
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}, {"tool_use_id", "t1"}}));
  EXPECT_TRUE(bridge.session("s1").toolStartedMs);
  // The request returns the needs-you sound, stops the tool clock and replaces the caption's
  // detail with the request's input.
  EXPECT_EQ(bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "make all"}}}})), 3u);
  Session asked = bridge.session("s1");
  EXPECT_TRUE(asked.needsYou);
  EXPECT_FALSE(asked.toolStartedMs);
  EXPECT_EQ(asked.tool->detail, "make all");
  // Still waiting: no new needs-you sound; without a text tool_name the tool stays.
  EXPECT_EQ(bridge.send(event("PermissionRequest", {{"tool_name", 5}})), 1u);
  // A non-text tool_name leaves the caption as it was. The sound is 1 because the session already
  // needed the user.
  EXPECT_EQ(bridge.session("s1").tool->detail, "make all");
  // PreCompact keeps needsYou; idle_prompt keeps compacting.
  bridge.send(event("PreCompact"));
  // PreCompact sets compacting without clearing needsYou.
  EXPECT_TRUE(bridge.session("s1").needsYou);
  EXPECT_TRUE(bridge.session("s1").compacting);
  bridge.send(event("Notification", {{"notification_type", "idle_prompt"}}));
  // An idle_prompt notification clears needsYou, working and the tool, but leaves compacting set.
  Session idle = bridge.session("s1");
  EXPECT_TRUE(idle.compacting);
  EXPECT_FALSE(idle.needsYou);
  EXPECT_FALSE(idle.working);
  EXPECT_FALSE(idle.tool);

  // After the user answered, the first other event starts the tool's clock again.
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "t2"}}));
  // A permission_prompt notification stops the clock that the PreToolUse just started, as a
  // permission request does.
  bridge.send(event("Notification", {{"notification_type", "permission_prompt"}}));
  EXPECT_FALSE(bridge.session("s1").toolStartedMs);
  bridge.send(event("SubagentStart", {{"agent_id", "a1"}}));
  // The next other event, here a subagent start, clears needsYou and compacting and restarts the
  // tool clock while keeping the Bash caption.
  Session answered = bridge.session("s1");
  EXPECT_FALSE(answered.needsYou);
  EXPECT_FALSE(answered.compacting);
  EXPECT_TRUE(answered.toolStartedMs);
  EXPECT_EQ(answered.tool->name, "Bash");
}

// The ping thread sleeps until a session starts or ceases to need the user, and hears of it only
// while a ping address is set.
TEST(HandleHookEvent, TheNeedOfTheUserWakesThePingsWhileTheyFollowSessions) {
  Bridge bridge;
  // The expected values below are running totals of the changes posted to ping_changes.
  auto wakes = [&] { return read_part(bridge.shared.ping_changes); };
  bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}}));
  bridge.send(event("Stop"));
  EXPECT_EQ(wakes(), 0u);  // no address: nothing wakes

  // From here on, each start or end of a session's need for the user adds one to the total.
  bridge.shared.ping_follows_sessions = true;
  struct Step {
    const char* what;
    json::Value payload;
    std::uint64_t wakes;
  };
  // Trace: the first request starts s1's need (1); repeating it changes nothing; PostToolUse ends
  // it (2). s2's tool event doesn't touch s1's need; the permission_prompt notification starts it
  // again (3); SessionEnd ends it by removing the session (4).
  const Step steps[] = {
      {"a tool starts", event("PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "t1"}}), 0},
      {"it asks", event("PermissionRequest", {{"tool_name", "Bash"}}), 1},
      {"it asks again", event("PermissionRequest", {{"tool_name", "Bash"}}), 1},
      {"the answer", event("PostToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "t1"}}), 2},
      {"another session", json::Value{{"session_id", "s2"}, {"hook_event_name", "PreToolUse"}}, 2},
      {"it waits for input", event("Notification", {{"notification_type", "permission_prompt"}}), 3},
      {"it ends", event("SessionEnd"), 4},
  };
  for (const auto& step : steps) {
    bridge.send(step.payload);
    EXPECT_EQ(wakes(), step.wakes) << step.what;
  }
  // Settled by an answer from the island.
  bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}}));
  EXPECT_EQ(wakes(), 5u);
  // With no ask held for s1, settle_needs_you ends the need, which makes six.
  settle_needs_you(bridge.shared, {"s1"});
  EXPECT_EQ(wakes(), 6u);
  EXPECT_FALSE(bridge.session("s1").needsYou);
}

TEST(HandleHookEvent, SubagentsAndBackgroundTasks) {
  Bridge bridge;
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p1"}}));
  // SubagentStart creates agent a1 with its type.
  bridge.send(event("SubagentStart", {{"agent_id", "a1"}, {"agent_type", "Explore"}}));
  // An unknown agent's PreToolUse creates it; its tool events never touch the session's.
  bridge.send(event("PreToolUse", {{"agent_id", "a2"}, {"tool_name", "Read"},
                                   {"tool_input", {{"file_path", "/x/y.cpp"}}}, {"tool_use_id", "u1"}}));
  // a2's tool runs and fails inside the agent. The session's error, tool and finished tool ids
  // stay untouched, and the failed call leaves a2 without a tool.
  bridge.send(event("PostToolUseFailure", {{"agent_id", "a2"}, {"tool_name", "Read"}, {"tool_use_id", "u1"}}));
  Session s = bridge.session("s1");
  ASSERT_EQ(s.agents.size(), 2u);
  EXPECT_EQ(s.agents[0].kind, "Explore");
  // a2 was created by its PreToolUse, which carries no type, so its kind is empty.
  EXPECT_EQ(s.agents[1].kind, "");
  EXPECT_FALSE(s.agents[1].tool);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.tool);
  EXPECT_TRUE(s.doneToolIds.empty());
  // A subagent's permission request is the session's.
  EXPECT_EQ(bridge.send(event("PermissionRequest", {{"agent_id", "a1"}, {"tool_name", "Bash"}})), 3u);
  // The subagent's request raised the session's own need and set the session's caption.
  EXPECT_TRUE(bridge.session("s1").needsYou);
  EXPECT_EQ(bridge.session("s1").tool->name, "Bash");
  // An event of an agent that doesn't exist creates none.
  bridge.send(event("PostToolUse", {{"agent_id", "zz"}}));
  // A PostToolUse naming an unknown agent adds no agent, so the count stays 2.
  EXPECT_EQ(bridge.session("s1").agents.size(), 2u);

  // A Stop with an invalid list leaves agents and tasks; a valid one keeps the listed
  // agents and the shell tasks.
  bridge.send(event("Stop", {{"prompt_id", "p1"}, {"background_tasks", json::Value::array({{{"id", "a1"}}, 7})}}));
  // The list holds a non-object entry, 7, so it is invalid as a whole and the agents are left as
  // they were.
  EXPECT_EQ(bridge.session("s1").agents.size(), 2u);
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p2"}}));
  // A task may be an object or an array of five texts in the order id, type, status, description,
  // command. Here only shell task b1 is kept, a2 stays as a listed agent, and a1, not listed, is
  // dropped.
  bridge.send(event("Stop", {{"prompt_id", "p2"},
                             {"background_tasks", json::Value::array({{{"id", "a2"}, {"type", "agent"}},
                                                                      json::Value::array({"b1", "shell", "running", "watch", "npm run dev"})})}}));
  Session kept = bridge.session("s1");
  ASSERT_EQ(kept.agents.size(), 1u);
  EXPECT_EQ(kept.agents[0].id, "a2");
  ASSERT_EQ(kept.tasks.size(), 1u);
  EXPECT_EQ(kept.tasks[0].command, "npm run dev");
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p3"}}));
  bridge.send(event("Stop", {{"prompt_id", "p3"}, {"background_tasks", json::Value::array()}}));
  // An empty, valid list drops every agent and task.
  EXPECT_TRUE(bridge.session("s1").agents.empty());
  EXPECT_TRUE(bridge.session("s1").tasks.empty());

  // Rejected forms: an array task of six members, an id that isn't text, and a background_tasks
  // that is an object.
  EXPECT_FALSE(parse_background_tasks({{"background_tasks", json::Value::array({json::Value::array({"1", "2", "3", "4", "5", "6"})})}}));
  EXPECT_FALSE(parse_background_tasks({{"background_tasks", json::Value::array({{{"id", 1}}})}}));
  EXPECT_FALSE(parse_background_tasks({{"background_tasks", json::Value::object()}}));
}

TEST(HandleHookEvent, SubagentIdsThatLeaveTheFolderAreRefused) {
  TempDir dir;
  fs::path transcript = dir.path / "proj/t.jsonl";
  fs::create_directories(dir.path / "proj/t/subagents");
  // For id good and transcript proj/t.jsonl the metadata path is
  // proj/t/subagents/agent-good.meta.json.
  append(dir.path / "proj/t/subagents/agent-good.meta.json", R"({"description":"Find the bug"})");
  // What "../../agent-x" would reach: agent-../../agent-x.meta.json is refused outright.
  fs::create_directories(dir.path / "proj/t/subagents/agent-..");
  // Joined in, the id ../../agent-x would give subagents/agent-../../agent-x.meta.json, which
  // climbs from agent-.. to subagents and then to t and reaches this file. The empty result below
  // shows the id is refused before any read.
  append(dir.path / "proj/t/agent-x.meta.json", R"({"description":"outside"})");
  // Metadata that isn't valid JSON also gives an empty description.
  append(dir.path / "proj/t/subagents/agent-bad.meta.json", "{not json");
  json::Value payload = {{"transcript_path", transcript.string()}};

  EXPECT_EQ(read_agent_description(decode_hook_event(payload), "good"), "Find the bug");
  // Refused ids: parent segments, either slash, and an embedded NUL. The last is built with an
  // explicit length so the NUL survives.
  for (std::string id : std::vector<std::string>{"../../agent-x", "..", "a/b", "a\\b", std::string("good\0x", 6)})
    EXPECT_EQ(read_agent_description(decode_hook_event(payload), id), "") << id;
  EXPECT_EQ(read_agent_description(decode_hook_event(payload), "bad"), "");
  EXPECT_EQ(read_agent_description(decode_hook_event(payload), "missing"), "");
  // A transcript named t.json rather than t.jsonl gives an empty description even for id good.
  EXPECT_EQ(read_agent_description(decode_hook_event({{"transcript_path", (dir.path / "proj/t.json").string()}}), "good"), "");

  // The description is read again at the agent's later events until it is found.
  Bridge bridge;
  bridge.send(event("SubagentStart", {{"agent_id", "late"}, {"transcript_path", transcript.string()}}));
  // The metadata file doesn't exist yet, so the agent starts with an empty description.
  EXPECT_EQ(bridge.session("s1").agents[0].description, "");
  append(dir.path / "proj/t/subagents/agent-late.meta.json", R"({"description":"Now here"})");
  bridge.send(event("PostToolUse", {{"agent_id", "late"}, {"transcript_path", transcript.string()}}));
  // The agent's next event reads the file again and fills in the description.
  EXPECT_EQ(bridge.session("s1").agents[0].description, "Now here");
}

TEST(HandleHookEvent, TranscriptTailAtStop) {
  TempDir dir;
  fs::path transcript = dir.path / "t.jsonl";
  std::string usage_line = R"({"requestId":"r1","message":{"usage":{"input_tokens":5,"output_tokens":2}}})" "\n";
  // Two lines with the same requestId before any prompt, both before p1's offset.
  append(transcript, usage_line + usage_line);
  Bridge bridge;
  // One turn: the prompt records the transcript offset, `between` changes the file, and Stop reads
  // the tail; the lambda returns the session's tokens.
  auto turn = [&](std::string prompt_id, auto between) {
    bridge.send(event("UserPromptSubmit", {{"prompt_id", prompt_id}, {"transcript_path", transcript.string()}}));
    between();
    bridge.send(event("Stop", {{"prompt_id", prompt_id}}));
    return bridge.session("s1").tokens;
  };
  // Only the lines after the prompt count.
  EXPECT_EQ(turn("p1", [&] { append(transcript, R"({"requestId":"r2","message":{"usage":{"output_tokens":9}}})" "\n"); }),
            (Tokens{0, 9}));
  // A transcript that shrank since the prompt gives zeros, not null.
  EXPECT_EQ(turn("p2", [&] { fs::resize_file(transcript, 10); }), (Tokens{0, 0}));
  // A transcript that is gone gives null.
  EXPECT_EQ(turn("p3", [&] { fs::remove(transcript); }), std::nullopt);
  // The vanished file also clears the session's transcript path.
  EXPECT_FALSE(bridge.session("s1").transcriptPath);
  // A missing transcript at the prompt: offset 0, so the whole file counts at the Stop.
  EXPECT_EQ(turn("p4", [&] { append(transcript, usage_line); }), (Tokens{5, 2}));
}

// Ctrl+C or Escape during a tool: Claude Code sends no further hook event, but appends the
// interruption to the transcript.
TEST(CheckInterrupts, AnInterruptionInTheTranscriptEndsTheTurn) {
  TempDir dir;
  fs::path transcript = dir.path / "t.jsonl";
  // The interruption mark, as a user line whose content is one text block. read_interruption
  // accepts only text that is exactly the mark.
  const std::string interruption =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})";
  // An interruption of an earlier turn, before the prompt, doesn't count.
  append(transcript, interruption + "\n");
  Bridge bridge;
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p1"}, {"transcript_path", transcript.string()}}));
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "sleep 20"}}}, {"tool_use_id", "t1"}}));
  bridge.emitted();
  // A tool_use assistant line after the prompt is no interruption, so check_interrupts changes
  // nothing and emits nothing.
  append(transcript, R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})" "\n");
  check_interrupts(bridge.shared);
  EXPECT_TRUE(bridge.session("s1").working);
  EXPECT_TRUE(bridge.emitted().empty());
  // A line still being written waits for its line feed.
  append(transcript, interruption.substr(0, 40));
  // The first 40 bytes of the mark, with no line feed yet, are not judged.
  check_interrupts(bridge.shared);
  EXPECT_TRUE(bridge.session("s1").working);
  // The mark is completed and followed by a last-prompt line, on which read_interruption gives no
  // verdict; the mark still ends the turn.
  append(transcript, interruption.substr(40) + "\n" + R"({"type":"last-prompt","lastPrompt":"x"})" "\n");
  check_interrupts(bridge.shared);
  json::Value seen = bridge.last_seen("s1");
  EXPECT_EQ(seen["working"], false);
  EXPECT_EQ(seen["needsYou"], false);
  EXPECT_TRUE(seen["tool"].is_null());
  // The interruption records the turn's length but no done time.
  EXPECT_TRUE(seen["lastTurnMs"].is_number());
  EXPECT_TRUE(seen["doneAtMs"].is_null());  // interrupted, not done

  // The model answering after the user's text (a prompt that happens to read like the mark)
  // keeps the turn going.
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p2"}, {"transcript_path", transcript.string()}}));
  // Here the mark is followed by an assistant line, so the later verdict decides and the turn
  // continues.
  append(transcript, interruption + "\n" + R"({"type":"assistant","message":{"content":[]}})" "\n");
  check_interrupts(bridge.shared);
  EXPECT_TRUE(bridge.session("s1").working);
}

// true for the exact mark as plain content or as a text block; false for other user or assistant
// lines; nullopt for lines of other types or lines that don't parse.
TEST(ReadInterruption, WhichLinesSayWhat) {
  EXPECT_EQ(read_interruption(R"({"type":"user","message":{"content":"[Request interrupted by user]"}})"), true);
  EXPECT_EQ(read_interruption(R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"), true);
  EXPECT_EQ(read_interruption(R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})"), false);
  EXPECT_EQ(read_interruption(R"({"type":"user","message":{"content":"see [Request interrupted by user]"}})"), false);
  EXPECT_EQ(read_interruption(R"({"type":"assistant","message":{"content":[]}})"), false);
  EXPECT_EQ(read_interruption(R"({"type":"mode","mode":"normal"})"), std::nullopt);
  EXPECT_EQ(read_interruption(R"({"type":"user", broken [Request interrupted by user)"), std::nullopt);
}

// A decision sent from the island, or an ask whose wrapper went away, is Claude Code's answer:
// the session waits no more, unless another of its asks is still held.
TEST(SettleNeedsYou, ClearsWhenNoAskOfTheSessionIsLeft) {
  Bridge bridge;
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "t1"}}));
  bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}}));
  // Places an ask straight into the shared list, tagged with the given session id.
  auto hold = [&](std::string nonce, std::string session) {
    std::lock_guard guard(bridge.shared.asks.lock);
    bridge.shared.asks.value.push_back(
        Ask{std::make_shared<HeldRequest>(), AskView{std::move(nonce), std::move(session), "Bash", nullptr}});
  };
  hold("n1", "s1");
  hold("n2", "s2");
  bridge.emitted();
  // s1 still has n1 held, so nothing changes and nothing is emitted; n2 belongs to s2 and doesn't
  // count for s1.
  settle_needs_you(bridge.shared, {"s1"});
  EXPECT_TRUE(bridge.session("s1").needsYou);
  EXPECT_TRUE(bridge.emitted().empty());
  {
    std::lock_guard guard(bridge.shared.asks.lock);
    // Erasing the first entry removes n1, the only ask left for s1.
    bridge.shared.asks.value.erase(bridge.shared.asks.value.begin());
  }
  settle_needs_you(bridge.shared, {"s1"});
  json::Value seen = bridge.last_seen("s1");
  EXPECT_EQ(seen["needsYou"], false);
  // The request had stopped the tool clock; the settlement starts it again.
  EXPECT_TRUE(seen["toolStartedMs"].is_number());  // the tool's clock starts again
}

// A background subagent's ask arrives just before the main turn's Stop: the session still needs
// the user while that ask is held.
TEST(HandleHookEvent, AHeldAskKeepsTheSessionWaiting) {
  Bridge bridge;
  bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}, {"agent_id", "ag1"}}));
  {
    std::lock_guard guard(bridge.shared.asks.lock);
    // The ask's third member, ag1, ties it to that subagent.
    bridge.shared.asks.value.push_back(
        Ask{std::make_shared<HeldRequest>(), AskView{"n1", "s1", "Bash", nullptr}, "ag1"});
  }
  // Stop ends the turn, but the held ask keeps needsYou set.
  bridge.send(event("Stop", {{"background_tasks", {{{"id", "ag1"}, {"type", "subagent"}, {"status", "running"}}}}}));
  EXPECT_TRUE(bridge.session("s1").needsYou);
  EXPECT_FALSE(bridge.session("s1").working);
  // SubagentStop of ag1 releases its ask, and with no ask left the need ends.
  bridge.send(event("SubagentStop", {{"agent_id", "ag1"}}));
  EXPECT_FALSE(bridge.session("s1").needsYou);
  {
    std::lock_guard guard(bridge.shared.asks.lock);
    EXPECT_TRUE(bridge.shared.asks.value.empty());
  }
  // The ask may also come just after the main turn's Stop, with that turn's prompt id.
  bridge.send(event("UserPromptSubmit", {{"prompt_id", "p2"}}));
  bridge.send(event("Stop", {{"prompt_id", "p2"}}));
  // The request carries the finished prompt p2 and still sets needsYou.
  bridge.send(event("PermissionRequest", {{"tool_name", "Bash"}, {"agent_id", "ag2"}, {"prompt_id", "p2"}}));
  EXPECT_TRUE(bridge.session("s1").needsYou);
}

TEST(HandleHookEvent, FailedTurnShowsWhatClaudeCodeShowed) {
  struct Case {
    json::Value extra;
    std::string detail;
  };
  // Detail rules these cases pin: an error with a message shows the message's first line; an error
  // without a message shows the error, or API error when it is empty; no error field shows API
  // error even with a message; rate_limit shows rate limit whatever the message.
  const std::vector<Case> cases = {
      {{{"error", "unknown"}, {"last_assistant_message", "API Error: 400 bad request\nmore"}}, "API Error: 400 bad request"},
      {{{"error", ""}, {"last_assistant_message", "API Error: 500"}}, "API Error: 500"},
      {{{"error", "unknown"}}, "unknown"},
      {{{"error", ""}}, "API error"},
      {{{"last_assistant_message", "API Error: 529"}}, "API error"},
      {{{"error", "rate_limit"}, {"last_assistant_message", "API Error: 429"}}, "rate limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    Bridge bridge;
    bridge.send(event("UserPromptSubmit"));
    bridge.send(event("StopFailure", c.extra));
    EXPECT_EQ(bridge.session("s1").error->detail, c.detail);
  }
}

// 43,200,000 ms is twelve hours: a session idle 43,199,999 ms is kept, one idle 43,200,000 ms is
// dropped.
TEST(PurgeSessions, TwelveHoursLessOneMillisecondIsTheLimit) {
  std::unordered_map<std::string, Session> map;
  const std::uint64_t now = 100'000'000;
  map["stays"].lastEventMs = now - 43'199'999;
  map["goes"].lastEventMs = now - 43'200'000;
  map["future"].lastEventMs = now + 5;  // a clock that went back: difference 0
  map["newest"].lastEventMs = now;
  for (auto& [id, s] : map) s.id = id;
  // The snapshot leaves out goes and lists the rest newest first by lastEventMs, so future (now+5)
  // comes ahead of newest.
  auto list = snapshot_sessions(map, now);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"future", "newest", "stays"}));
  // The test expects purge_sessions to report false for this map after the snapshot.
  EXPECT_FALSE(purge_sessions(map, now));
}

// Seventy pushes into a history capped at kRecentLimit (64) drop the oldest six, 0 through 5.
TEST(PushRecent, KeepsTheNewest64) {
  std::deque<std::string> h;
  for (int i = 0; i < 70; ++i) push_recent(h, std::to_string(i));
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.front(), "6");
  EXPECT_EQ(h.back(), "69");
}

// After a disconnect no hook event comes: the sessions stop claiming what can't be followed.
TEST(EndLiveStates, KeepsWhatIsKnownAndTheAsksStillHeld) {
  // s1 gets a prompt, a running tool, an agent and compacting; s2 waits on a request with a held
  // ask.
  Bridge bridge;
  bridge.send(event("UserPromptSubmit", {{"prompt", "make the shop faster"}}));
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "t1"}, {"tool_input", {{"command", "sleep 20"}}}}));
  bridge.send(event("PreToolUse", {{"tool_name", "Read"}, {"agent_id", "ag1"}, {"agent_type", "explore"}}));
  bridge.send(event("PreCompact"));
  json::Value waiting = event("PermissionRequest", {{"tool_name", "Bash"}});
  waiting["session_id"] = "s2";
  bridge.send(waiting);
  {
    std::lock_guard guard(bridge.shared.asks.lock);
    bridge.shared.asks.value.push_back(Ask{std::make_shared<HeldRequest>(), AskView{"n1", "s2", "Bash", nullptr}});
  }
  bridge.emitted();

  // Clears s1's working, compacting, tool and agents while keeping its snippet and name.
  end_live_states(bridge.shared);
  json::Value s1 = bridge.last_seen("s1");
  EXPECT_EQ(s1["working"], false);
  EXPECT_EQ(s1["compacting"], false);
  EXPECT_TRUE(s1["tool"].is_null());
  EXPECT_TRUE(s1["agents"].empty());
  EXPECT_EQ(s1["snippet"], "make the shop faster");
  EXPECT_EQ(s1["name"], "shop");
  // s2 keeps needsYou because its ask n1 is still held.
  EXPECT_EQ(bridge.session("s2").needsYou, true);

  // Nothing left to end: nothing is sent.
  end_live_states(bridge.shared);
  EXPECT_TRUE(bridge.emitted().empty());
}

}  // namespace

// What one event may store is bounded, and so is the number of live sessions.
TEST(HandleHookEvent, HugeFieldsAndManySessionsStayBounded) {
  Bridge bridge;
  const std::string huge(100'000, 'x');
  // Ids no Claude Code would send: the event is ignored.
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"session_id", huge}})), 0u);
  // An oversized tool_use_id or tool_name rejects the whole event, as an oversized session id
  // does.
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"tool_use_id", huge}})), 0u);
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"tool_name", huge}})), 0u);
  EXPECT_TRUE(bridge.emitted().empty());
  // A path that can't name a file is taken as absent; texts are cut for display.
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 100; ++i)
    tasks.push_back({{"id", "t" + std::to_string(i)}, {"type", "shell"}, {"status", "running"},
                     {"description", huge}, {"command", huge}});
  // A cwd of "/" plus 100,000 bytes is taken as absent, so cwd and name stay empty; the oversized
  // transcript path is also taken as absent.
  bridge.send(event("UserPromptSubmit", {{"cwd", "/" + huge}, {"prompt", huge}, {"transcript_path", huge}}));
  bridge.send(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", huge}}},
                                   {"agent_id", "a1"}, {"agent_type", huge}}));
  bridge.send(event("Stop", {{"background_tasks", tasks}, {"last_assistant_message", huge}}));
  Session s = bridge.session("s1");
  EXPECT_EQ(s.cwd, "");
  // Worked: 79 one-byte characters plus the three-byte ellipsis make 82 bytes, 80 characters.
  EXPECT_EQ(s.snippet.size(), 80u + 2);  // 79 characters and "…"
  // The 100 listed tasks are cut to the first kMaxListed, 64.
  ASSERT_EQ(s.tasks.size(), kMaxListed);
  // 200 one-byte characters take 200 bytes, under kMaxTaskBytes, so the character cut alone
  // decides.
  EXPECT_EQ(s.tasks[0].command, truncate_chars(huge, kMaxTaskChars));
  // More than 20 MB of field text still yields an emitted list under 64 KiB.
  EXPECT_LT(bridge.emitted().back().payload.size(), 64u * 1024);

  // Past the limit a new session replaces the one idle the longest.
  {
    std::lock_guard guard(bridge.shared.sessions.lock);
    auto& map = bridge.shared.sessions.value;
    const std::uint64_t s1_at = map.at("s1").lastEventMs;
    // Fills the map up to kMaxSessions. old0 is one millisecond older than s1 and every other
    // filler one newer, so old0 has been idle the longest.
    for (std::size_t i = 0; map.size() < kMaxSessions; ++i) {
      Session filler;
      filler.id = "old" + std::to_string(i);
      filler.lastEventMs = i == 0 ? s1_at - 1 : s1_at + 1;
      map.emplace(filler.id, filler);
    }
  }
  // The new session would exceed the limit, so old0 is evicted, not s1.
  bridge.send(event("Notification", {{"session_id", "new"}}));
  std::lock_guard guard(bridge.shared.sessions.lock);
  EXPECT_EQ(bridge.shared.sessions.value.size(), kMaxSessions);
  EXPECT_TRUE(bridge.shared.sessions.value.contains("new"));
  EXPECT_TRUE(bridge.shared.sessions.value.contains("s1"));
  EXPECT_FALSE(bridge.shared.sessions.value.contains("old0"));
}

// Texts are bounded by what they take in the page's JSON, not by their characters.
TEST(SessionJson, TextsAreBoundedByTheirWrittenBytes) {
  struct Case {
    std::string text;
    std::size_t written;
  };
  // Written sizes: quote, backslash, newline and tab take two bytes each; a control byte takes
  // six; DEL takes one; multi-byte UTF-8 characters take their own bytes; the last two strings
  // count as listed.
  const std::vector<Case> sizes = {
      {"", 0}, {"plain", 5}, {"a\"b\\c", 7}, {"\n\t", 4}, {std::string(1, '\x01'), 6},
      {"\x7f", 1}, {"ü", 2}, {"日本", 6}, {"\xff", 3}, {"\xe6\x97", 6},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written_size(c.text), c.written);
    std::string out;
    json::append_string(out, c.text);
    // append_string writes at most the counted size plus the two quotes.
    EXPECT_LE(out.size(), c.written + 2);
  }
  struct Cut {
    std::string text;
    std::size_t chars, bytes;
    std::string want;
  };
  // Worked cuts: 300 x with 200 characters allowed give 199 x and the ellipsis. 300 control bytes
  // at six each fit 99 (594 bytes) plus the three-byte ellipsis in 600. Three three-byte
  // characters plus the ellipsis fill exactly 12. abc" writes five bytes, over 4, leaving a and
  // the ellipsis.
  const std::vector<Cut> cuts = {
      {"short", 200, 600, "short"},
      {std::string(300, 'x'), 200, 600, std::string(199, 'x') + "…"},
      {std::string(300, '\x01'), 200, 600, std::string(99, '\x01') + "…"},
      {"日本語テキスト", 200, 12, "日本語…"},
      {"abc\"", 10, 4, "a…"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.text);
    std::string cut = bound_text(c.text, c.chars, c.bytes);
    EXPECT_EQ(cut, c.want);
    // Whatever the cut, the result's written size stays within the byte limit.
    EXPECT_LE(written_size(cut), c.bytes);
  }
}

// Every text of a session is at its cap, and spelled with control characters (six bytes each
// in JSON): the session still costs the page only a bounded number of bytes.
TEST(HandleHookEvent, ASessionAtEveryCapStaysSmallInBytes) {
  Bridge bridge;
  const std::string controls(5000, '\x01');
  // Control-byte strings of a given length, each byte written as six JSON bytes.
  auto ctl = [&](std::size_t n) { return controls.substr(0, n); };
  // An id of 50 control characters takes 300 bytes as written: not Claude Code's.
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"tool_use_id", ctl(50)}})), 0u);
  EXPECT_EQ(bridge.send(event("PreToolUse", {{"session_id", ctl(50)}})), 0u);
  // Ids of plain letters exactly at kMaxIdBytes are accepted.
  const std::string id(kMaxIdBytes, 'i');
  auto at_caps = [&](std::string name, json::Value extra) {
    extra["session_id"] = id;
    extra["cwd"] = ctl(1000);  // 1,000 bytes, but 6,000 as written
    return event(std::move(name), std::move(extra));
  };
  bridge.send(at_caps("UserPromptSubmit", {{"prompt", ctl(500)}}));
  for (std::size_t i = 0; i < kMaxListed; ++i) {
    // Digits first, then padding cut to kMaxIdBytes, so each agent id is distinct and exactly at
    // the cap.
    std::string agent = std::to_string(i) + std::string(kMaxIdBytes, 'a');
    agent.resize(kMaxIdBytes);
    bridge.send(at_caps("SubagentStart", {{"agent_id", agent}, {"agent_type", ctl(500)}}));
  }
  json::Value tasks = json::Value::array();
  for (std::size_t i = 0; i < kMaxListed; ++i) {
    std::string task = std::to_string(i) + std::string(kMaxIdBytes, 't');
    task.resize(kMaxIdBytes);
    tasks.push_back({{"id", task}, {"type", "shell"}, {"status", ctl(500)},
                     {"description", ctl(500)}, {"command", ctl(500)}});
  }
  // 64 agents and 64 tasks, every text at or beyond its cap and made of control bytes.
  bridge.send(at_caps("Stop", {{"background_tasks", tasks}, {"last_assistant_message", ctl(500)}}));
  Session s = bridge.session(id);
  // That cwd is refused, as in the oversized-field test.
  EXPECT_EQ(s.cwd, "");
  ASSERT_EQ(s.tasks.size(), kMaxListed);
  EXPECT_LE(written_size(s.tasks[0].command), kMaxTaskBytes);
  auto list = *json::read(bridge.emitted().back().payload);
  ASSERT_EQ(list.size(), 1u);
  // One session's JSON stays under kMaxSessionJsonBytes.
  EXPECT_LT(json::write(list[0]).size(), kMaxSessionJsonBytes);
  // What doesn't fit is left out of the page's list; the session keeps it.
  EXPECT_LT(list[0]["agents"].size() + list[0]["tasks"].size(), 2 * kMaxListed);
}

// An event writes its own session's JSON again and reuses the others'; the list sent is always
// the one the sessions give when written afresh, whichever path changed them.
TEST(HandleHookEvent, AnEventWritesOnlyItsOwnSessionAgain) {
  Bridge bridge;
  // The JSON each session keeps, compared to tell a rewritten session from a reused one.
  auto written = [&](const std::string& id) { return bridge.session(id).written; };
  // Writes every session afresh from a snapshot: the reference the emitted list must equal.
  auto fresh = [&] {
    std::lock_guard guard(bridge.shared.sessions.lock);
    return write_sessions_json(snapshot_sessions(bridge.shared.sessions.value, now_ms()));
  };
  bridge.send(event("UserPromptSubmit", {{"session_id", "s2"}, {"prompt", "two"}}));
  bridge.send(event("UserPromptSubmit", {{"prompt", "one"}}));
  auto s2 = written("s2");
  auto s1 = written("s1");
  ASSERT_TRUE(s2 && s1);
  // An s1 tool event rewrites s1's kept JSON and leaves s2's as it was.
  bridge.send(event("PreToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/a"}}}}));
  EXPECT_EQ(written("s2"), s2) << "another session's event reused its JSON";
  EXPECT_NE(written("s1"), s1);
  EXPECT_EQ(bridge.emitted().back().payload, fresh());

  bridge.send(event("PermissionRequest", {{"session_id", "s2"}, {"tool_name", "Bash"}}));
  bridge.emitted();
  // settle_needs_you changes s2 outside handle_hook_event, and its emitted list must still equal a
  // fresh write.
  settle_needs_you(bridge.shared, {"s2"});
  auto settled = bridge.emitted();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].payload, fresh());
  json::Value list = *json::read(settled[0].payload);
  for (const auto& session : list) {
    if (session["id"] == "s2") {
      EXPECT_FALSE(session["needsYou"].get<bool>());
    }
  }
}

// The page's list is written directly; it must read exactly as the session's document does.
TEST(SessionJson, DirectWriterMatchesTheDocument) {
  // Inputs that stress the writer: a control byte and a quote in the id, a non-ASCII name, a stray
  // byte in cwd, a line feed in the error detail and the largest 64-bit time.
  Session s;
  s.id = "id\x01\"";
  s.name = "ünï";
  s.cwd = "/x/\xff";
  s.needsYou = s.compacting = true;
  s.error = Caption{"Bash failed", "line\nnext"};
  s.errorAtMs = 18446744073709551615ull;
  s.agents.push_back(Agent{"a", "k", "d", 1, Caption{"Read", "f"}, {}});
  s.agents.push_back(Agent{"b", "", "", 0, {}, {}});
  s.tasks.push_back(Task{"t", "shell", "s", "d", "c"});
  Session empty;
  // A default Session covers every empty and null form; an empty list is written as [].
  EXPECT_EQ(write_sessions_json({s, empty}),
            json::write(json::Value::array({session_json(s), session_json(empty)})));
  EXPECT_EQ(write_sessions_json({}), "[]");
}
