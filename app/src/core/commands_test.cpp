/*
 * Checks the command dispatcher only through dispatch_command. Each test builds a Fixture, sends
 * calls through the call helper, and then checks the answer text, the shared state, the page
 * events sent or the null desktop's record of what was opened. The helper turns the respond
 * callback into a promise so that synchronous and asynchronous commands are awaited the same way.
 * Tests that open things or script the desktop create a FreshDesktop first and read
 * platform::null::snapshot() afterwards.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/desktop_testing.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "platform/null/script.h"

namespace {

using namespace testing_desktop;
using Answer = std::expected<std::string, std::string>;

// Dispatches one call and waits for its one answer (asynchronous commands included).
// None when the dispatcher didn't handle the name.
std::optional<Answer> call(Fixture& f, const std::string& name, json::Value args = json::Value::object()) {
  // Counts every respond call so the helper can report a command that answers twice. Only the
  // first answer fulfils the promise, because a second set_value on a std::promise throws.
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // "island" is the calling window's label that the dispatcher receives.
  CommandCall c{name, std::move(args), "island", [answers, promise](Answer a) {
                  if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
                }};
  // A false return must come with no answer at all, since the shell answers unknown names itself.
  if (!dispatch_command(f.shared, f.before, std::move(c))) {
    EXPECT_EQ(*answers, 0) << name;
    return std::nullopt;
  }
  // The 20 s bound turns a command that never answers into a failure instead of a hung test run.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << " never answered";
    return std::nullopt;
  }
  Answer a = future.get();
  EXPECT_EQ(*answers, 1) << name << " answered more than once";
  return a;
}

// Dereferences the read result without checking it, so it is given only well-formed literals.
json::Value parse(const char* text) { return *json::read(text); }

// Names must match exactly: a different case, a trailing space, extra letters, a singular form and
// the empty name all fall outside the table.
TEST(Commands, NamesOutsideTheTableAreLeftUnanswered) {
  Fixture f;
  for (const char* name : {"Snapshot", "snapshotx", "", "open_claude_setting", "SET_SETTING",
                           "set_setting ", "open_claude_settingsx"})
    EXPECT_FALSE(call(f, name).has_value()) << name;
}

// Every error has the form "invalid args `<arg>` for command `<name>`: <reason>". The reason names
// the JSON kind that was met (integer, string, floating point, null, sequence, map) and the one
// expected. A rect is either an object with x, y, w and h or an array of exactly 4 numbers.
// Non-object arguments such as [] or null count as missing every key.
TEST(Commands, ArgumentRulesAndTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"set_setting", R"({"key":"sound_done"})",
       "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
      {"set_setting", R"({"value":true})",
       "invalid args `key` for command `set_setting`: command set_setting missing required key key"},
      {"set_setting", R"({"key":5,"value":true})",
       "invalid args `key` for command `set_setting`: invalid type: integer `5`, expected a string"},
      {"set_typing", R"({"on":"yes"})",
       "invalid args `on` for command `set_typing`: invalid type: string \"yes\", expected a boolean"},
      {"set_typing", R"({"on":true,"giveBack":1.5})",
       "invalid args `giveBack` for command `set_typing`: invalid type: floating point `1.5`, expected a boolean"},
      // A float is named as the settings file names it: never without its decimal point.
      {"set_typing", R"({"on":2.0})",
       "invalid args `on` for command `set_typing`: invalid type: floating point `2.0`, expected a boolean"},
      {"set_connected", R"({"on":null})",
       "invalid args `on` for command `set_connected`: invalid type: null, expected a boolean"},
      {"copy_text", R"({"text":["a"]})",
       "invalid args `text` for command `copy_text`: invalid type: sequence, expected a string"},
      {"open_pr", "[]", "invalid args `id` for command `open_pr`: command open_pr missing required key id"},
      {"open_folder", "null",
       "invalid args `path` for command `open_folder`: command open_folder missing required key path"},
      {"decide", R"({"choice":"allow"})",
       "invalid args `nonce` for command `decide`: command decide missing required key nonce"},
      {"focus_session", R"({"id":{}})",
       "invalid args `id` for command `focus_session`: invalid type: map, expected a string"},
      {"media_control", "{}",
       "invalid args `action` for command `media_control`: command media_control missing required key action"},
      {"set_hit_rect", R"({"rect":{"x":1,"y":2,"w":3}})",
       "invalid args `rect` for command `set_hit_rect`: missing field `h`"},
      {"set_hit_rect", R"({"rect":[1,2,3]})",
       "invalid args `rect` for command `set_hit_rect`: invalid length 3, expected struct Rect with 4 elements"},
      {"set_hit_rect", R"({"rect":[1,2,3,4,5]})",
       "invalid args `rect` for command `set_hit_rect`: invalid length 5, expected struct Rect with 4 elements"},
      {"set_hit_rect", R"({"rect":{"x":"1","y":2,"w":3,"h":4}})",
       "invalid args `rect` for command `set_hit_rect`: invalid type: string \"1\", expected f64"},
      {"set_hit_rect", R"({"rect":null})",
       "invalid args `rect` for command `set_hit_rect`: invalid type: null, expected struct Rect"},
      {"set_hit_rect", "{}",
       "invalid args `rect` for command `set_hit_rect`: command set_hit_rect missing required key rect"},
  };
  // One fixture is shared by every case in the table.
  Fixture f;
  for (const auto& c : cases) {
    auto answer = call(f, c.name, parse(c.args));
    // Stops at the first case that the dispatcher didn't handle or that never answered.
    ASSERT_TRUE(answer) << c.name << " " << c.args;
    ASSERT_FALSE(answer->has_value()) << c.name << " " << c.args;
    EXPECT_EQ(answer->error(), c.error) << c.args;
  }
  // Raw bytes instead of a JSON object.
  auto bytes = call(f, "open_pr", json::Value::binary({1, 2, 3}));
  // A binary payload gets its own reason instead of a missing-key text.
  EXPECT_EQ(bytes->error(),
            "invalid args `id` for command `open_pr`: command open_pr expected a value for key id "
            "but the IPC call used a bytes payload");
  // A huge wrong value is named, not echoed whole.
  auto huge = call(f, "set_typing", json::Value{{"on", std::string(1 << 20, 'x')}});
  EXPECT_LT(huge->error().size(), 200u);
  EXPECT_NE(huge->error().find("expected a boolean"), std::string::npos);
}

TEST(Commands, OptionalAndAnyArguments) {
  Fixture f;
  // giveBack absent or null counts as absent; unknown keys are ignored.
  EXPECT_EQ(call(f, "set_typing", parse(R"({"on":false,"giveBack":null,"extra":1})")), Answer("null"));
  EXPECT_EQ(call(f, "set_typing", parse(R"({"on":true})")), Answer("null"));
  // `value` takes whatever it holds, null included: null reaches set_setting's own check.
  auto null_value = call(f, "set_setting", parse(R"({"key":"sound_done","value":null})"));
  // The dispatcher passes null through for value. The rejection comes from set_setting's
  // conversion, with its "Bad value for <key>: " prefix.
  EXPECT_EQ(null_value->error(), "Bad value for sound_done: invalid type: null, expected a boolean");
  EXPECT_EQ(call(f, "set_setting", parse(R"({"key":"sound_done","value":true})")), Answer("null"));
  // The accepted value is in the stored config right after the answer.
  EXPECT_TRUE(read_part(f.shared->config).sound_done);
}

TEST(Commands, ReadingCommandsAnswerCopies) {
  Fixture f;
  // An empty fixture gives null for the absent reminder and media, an empty array and an empty
  // object, and a usage object whose three fields are null.
  EXPECT_EQ(call(f, "reminder"), Answer("null"));
  EXPECT_EQ(call(f, "media"), Answer("null"));
  EXPECT_EQ(call(f, "windows"), Answer("[]"));
  EXPECT_EQ(call(f, "prs"), Answer("{}"));
  EXPECT_EQ(call(f, "usage"), Answer(R"({"plan":null,"fiveHour":null,"sevenDay":null})"));

  // Reminder{1000, 2000} is written as sinceMs then atMs. Only "a" is listed by windows; "b",
  // whose entry starts with false, is left out.
  f.shared->break_clock.value.reminder = Reminder{1000, 2000};
  f.shared->windows.value["a"] = WindowEntry{true, 5, 0};
  f.shared->windows.value["b"] = WindowEntry{false, 0, 0};
  // The Media fields map in order to title, artist, playing, cover, positionMs, durationMs and
  // atMs.
  f.shared->media.value = Media{"Song", "", true, std::nullopt, 1, 2, 3};
  EXPECT_EQ(call(f, "reminder"), Answer(R"({"sinceMs":1000,"atMs":2000})"));
  EXPECT_EQ(call(f, "windows"), Answer(R"(["a"])"));
  EXPECT_EQ(call(f, "media"),
            Answer(R"({"title":"Song","artist":"","playing":true,"cover":null,"positionMs":1,"durationMs":2,"atMs":3})"));

  // The state answer must parse as a JSON object that carries neither token nor port.
  auto state = json::read(**call(f, "state"));
  ASSERT_TRUE(state && state->is_object());
  EXPECT_FALSE(state->contains("token"));
  EXPECT_FALSE(state->contains("port"));
  // None of the reading commands above sent a page event.
  EXPECT_TRUE(platform::take_emitted(f.shared->app).empty());  // reading sends nothing
}

TEST(Commands, SetHitRectStoresOnlyAWholeBox) {
  Fixture f;
  auto rect = [&] { return read_part(f.shared->hit_rect); };
  // The extra field z is ignored.
  EXPECT_EQ(call(f, "set_hit_rect", parse(R"({"rect":{"x":0,"y":0,"w":480,"h":36,"z":"?"}})")), Answer("null"));
  EXPECT_EQ(rect().w, 480);
  EXPECT_EQ(rect().h, 36);
  // The array form is read as [x, y, w, h]; negative and fractional values are kept as given.
  EXPECT_EQ(call(f, "set_hit_rect", parse(R"({"rect":[10,-2,300.5,36]})")), Answer("null"));
  EXPECT_EQ(rect().x, 10);
  EXPECT_EQ(rect().y, -2);
  EXPECT_EQ(rect().w, 300.5);
  // Each malformed rect is refused and leaves the box from the last good call (x 10, w 300.5)
  // untouched, so a refused call never stores part of a box.
  for (const char* bad : {R"({"rect":[1,2,3]})", R"({"rect":{"x":"1","y":0,"w":1,"h":1}})",
                          R"({"rect":{"x":1,"y":2,"w":3}})", R"({"rect":"1,2,3,4"})"}) {
    EXPECT_FALSE(call(f, "set_hit_rect", parse(bad))->has_value()) << bad;
    EXPECT_EQ(rect().x, 10) << bad;
    EXPECT_EQ(rect().w, 300.5) << bad;
  }
}

TEST(Commands, DecideWithoutDetailAndUnknownNonce) {
  Fixture f;
  // A well-formed nonce that matches no waiting ask gets this text.
  auto answer = call(f, "decide", parse(R"({"nonce":"00112233445566778899aabbccddeeff","choice":"allow"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Claude isn't waiting for this any more");
}

// A decision takes the asks lock and may read /proc: never on the calling (main) thread. The
// call returns while another thread holds the lock, and is answered once it is let go.
TEST(Commands, DecideNeverWaitsOnTheCallingThread) {
  // The holder thread takes the asks lock and then waits until dispatched is set or 20 s pass
  // before setting released and letting go. If dispatch_command blocked on the asks lock, it could
  // return only after that timeout, and released would then read true.
  Fixture f;
  std::mutex m;
  std::condition_variable changed;
  bool locked = false, dispatched = false, released = false;
  std::thread holder([&] {
    std::unique_lock asks(f.shared->asks.lock);
    std::unique_lock g(m);
    locked = true;
    changed.notify_all();
    changed.wait_for(g, std::chrono::seconds(20), [&] { return dispatched; });
    released = true;
  });
  {
    // Dispatches only once the holder owns the asks lock.
    std::unique_lock g(m);
    changed.wait(g, [&] { return locked; });
  }
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  ASSERT_TRUE(dispatch_command(
      f.shared, f.before,
      CommandCall{"decide", parse(R"({"nonce":"00112233445566778899aabbccddeeff","choice":"deny"})"),
                  "island", [promise](Answer a) { promise->set_value(std::move(a)); }}));
  bool waited;
  {
    // Reads released and sets dispatched in one hold of m, so the holder can't slip between the
    // two steps.
    std::lock_guard g(m);
    waited = released;
    dispatched = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_FALSE(waited) << "the call waited for the asks lock";
  // The decide answer can arrive only after the holder has let go of the asks lock.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "Claude isn't waiting for this any more");
}

TEST(Commands, OpenPrChecksTheAddress) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  // No pull request is recorded for session s1 yet.
  EXPECT_EQ(call(f, "open_pr", parse(R"({"id":"s1"})"))->error(), "No pull request for that session");
  // Each of these is refused before anything is opened: other schemes, an upper-case scheme, a
  // space, a non-breaking space, a trailing line break, a script address and a file address.
  for (const char* url : {"ftp://example.com/pr/1", "HTTPS://example.com/pr/1", "https://exa mple.com",
                          "https://example.com/\xC2\xA0", "https://example.com/\n", "javascript:alert(1)",
                          "file:///etc/passwd"}) {
    f.shared->prs.value["s1"].url = url;
    EXPECT_EQ(call(f, "open_pr", parse(R"({"id":"s1"})"))->error(), "Not a web address") << url;
  }
  f.shared->prs.value["s1"].url = "https://example.com/pr/7";
  EXPECT_EQ(call(f, "open_pr", parse(R"({"id":"s1"})")), Answer("null"));
  // Only the valid https address was opened, and it was opened once.
  EXPECT_EQ(platform::null::snapshot().opened_uris, std::vector<std::string>{"https://example.com/pr/7"});
}

TEST(Commands, OpenFolderOpensOnlyAFolderThatIsThere) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  TempDir work;
  // Creating and then removing the folder leaves a path that names nothing.
  fs::create_directories(work.path / "gone");
  fs::remove(work.path / "gone");
  put(work.path / "file.txt", "x");
  // Each of these is refused with "<path> isn't there any more": the removed folder, a regular
  // file, a relative path, the empty path, and a path with an embedded NUL byte (the length-3
  // constructor keeps the \0).
  for (std::string path : {(work.path / "gone").string(), (work.path / "file.txt").string(),
                           std::string("relative/folder"), std::string(""),
                           work.path.string() + std::string("\0/x", 3)}) {
    auto answer = call(f, "open_folder", json::Value{{"path", path}});
    EXPECT_EQ(answer->error(), path + " isn't there any more") << path;
  }
  // The refused calls opened nothing.
  EXPECT_TRUE(platform::null::snapshot().opened_paths.empty());  // nothing was started
  EXPECT_EQ(call(f, "open_folder", json::Value{{"path", work.path.string()}}), Answer("null"));
  EXPECT_EQ(platform::null::snapshot().opened_paths, std::vector<std::string>{work.path.string()});
}

TEST(Commands, OpenClaudeSettingsWithoutAFolder) {
  Fixture f;
  // Both variables are cleared, so no settings folder can be located.
  EnvVar claude_dir("CLAUDE_CONFIG_DIR", nullptr), home("HOME", nullptr);
  auto answer = call(f, "open_claude_settings");
  EXPECT_EQ(answer->error(), "Couldn't find Claude Code's settings folder");
}

TEST(Commands, OpenClaudeSettingsOpensTheFileItself) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  TempDir claude;
  // The config-dir variable names the folder. The command opens settings.json inside it, and only
  // once that file exists.
  EnvVar claude_dir("CLAUDE_CONFIG_DIR", claude.path.c_str());
  std::string file = (claude.path / "settings.json").string();
  EXPECT_EQ(call(f, "open_claude_settings")->error(), file + " isn't there any more");
  put(file, "{}");
  EXPECT_EQ(call(f, "open_claude_settings"), Answer("null"));
  EXPECT_EQ(platform::null::snapshot().opened_paths, std::vector<std::string>{file});
}

TEST(Commands, CopyTextNeedsADisplay) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  // Scripts the null desktop to have no display.
  platform::null::script([](platform::null::Desktop& d) { d.display = false; });
  EXPECT_EQ(call(f, "copy_text", parse(R"({"text":""})"))->error(), "There's no display to copy to");
}

TEST(Commands, AsynchronousCommandsAnswerFromTheRuntime) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  // Scripts the null desktop to report no media bus.
  platform::null::script([](platform::null::Desktop& d) { d.no_media_bus = "No session bus"; });
  // ping_test with no address set: the address text, and ping_problem untouched.
  f.shared->ping_problem.value = "The last ping failed: earlier";
  // No ping address is configured in a fresh fixture.
  EXPECT_EQ(call(f, "ping_test")->error(), "Set an https:// address first");
  EXPECT_EQ(read_part(f.shared->ping_problem), "The last ping failed: earlier");
  // media_control without a reachable player answers with an error text, not null.
  auto media = call(f, "media_control", parse(R"({"action":"toggle"})"));
  ASSERT_TRUE(media);
  EXPECT_FALSE(media->has_value());
  // Argument errors of asynchronous commands come from the task, with the same texts.
  EXPECT_EQ(call(f, "focus_session", parse("{}"))->error(),
            "invalid args `id` for command `focus_session`: command focus_session missing required key id");
}

// The command answers null whatever happens; the outcome reaches the page in the state (here:
// a build without a release key, which checks nothing).
TEST(Commands, CheckUpdatesAnswersNullAndShowsTheOutcomeInTheState) {
  // With the update-URL variable cleared, the outcome comes as the first emitted event, a "state"
  // event whose update_note says updates aren't set up.
  Fixture f;
  EnvVar update_url("QUELLSTOW_UPDATE_URL", nullptr);
  EXPECT_EQ(call(f, "check_updates"), Answer("null"));
  auto first = platform::take_emitted(f.shared->app);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().event, "state");
  EXPECT_NE(first.front().payload.find("\"update_note\":\"Updates aren't set up in this build\""), std::string::npos)
      << first.front().payload;
}

}  // namespace
