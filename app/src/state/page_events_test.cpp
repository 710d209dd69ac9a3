/*
 * Checks the page event table against the program in three ways. Each event goes once, under a
 * name no other event shares, to its row's window. Each event is emitted by some call of the
 * program itself on the null backend. The small writers spell their text as json::write would. The
 * drive and sample tables hold one row for each event in enum order, and one_row_each_event checks
 * this at compile time, so a new event without a drive and a sample doesn't build. Two tests write
 * JSON files into the build folder, which the page's own check then reads.
 */
#include "state/page_events.h"

#include <gtest/gtest.h>

#include <set>

#include "bridge/activities.h"
#include "bridge/ask_list.h"
#include "bridge/asks.h"
#include "bridge/hook_event.h"
#include "bridge/sessions.h"
#include "bridge/stats.h"
#include "bridge/terminal.h"
#include "common/files.h"
#include "companions/breaks.h"
#include "companions/keys.h"
#include "companions/media.h"
#include "companions/overlay.h"
#include "companions/prs.h"
#include "companions/usage.h"
#include "core/settings.h"
#include "core/wiring.h"
#include "platform/null/recording.h"
#include "platform/null/script.h"
#include "tests/support/desktop_testing.h"

namespace {

using namespace testing_desktop;

// Each event is emitted once with a null payload on a recording app. The recorded name, label and
// payload are checked against its route, and the set catches two events that share a name.
TEST(PageEvents, EachEventGoesByItsOwnNameToItsWindow) {
  std::set<std::string_view> names;
  platform::App* app = platform::make_recording_app();
  for (PageEvent event : kPageEvents) {
    PageEventRoute route = page_event_route(event);
    EXPECT_TRUE(names.insert(route.name).second) << route.name << " twice";
    ASSERT_TRUE(emit_page_event(app, event, "null"));
    // take_emitted drains what was recorded, so each pass sees only this event's send and expects
    // exactly one.
    auto sent = platform::take_emitted(app);
    ASSERT_EQ(sent.size(), 1u) << route.name;
    EXPECT_EQ(sent[0].event, route.name);
    EXPECT_EQ(sent[0].label, route.window);
    EXPECT_EQ(sent[0].payload, "null");
  }
  // `state` and `usage` go to every window (the settings page reads them too), the rest to
  // the island alone.
  EXPECT_EQ(page_event_route(PageEvent::State).window, "");
  EXPECT_EQ(page_event_route(PageEvent::Usage).window, "");
  EXPECT_EQ(page_event_route(PageEvent::Asks).window, "island");
}

// Each event driven through the program on the null backend: the call of the program's own
// that sends it (the handler, the pass or the thread's step), on a state as set-up makes it.
// One row an event, in the enum's order (a missing row doesn't compile).
struct DriveRow {
  PageEvent event;
  void (*drive)(Fixture& f);
};
constexpr std::array kDriveRows{
    DriveRow{PageEvent::State, [](Fixture& f) { ASSERT_TRUE(set_setting(f.shared, "privacy", true)); }},
    DriveRow{PageEvent::Usage, [](Fixture& f) {
      // The plan from Claude Code's account file; no limits are asked for with check_usage off.
      put(f.dir.path / ".claude.json", R"({"oauthAccount":{"planDisplayName":"Max"}})");
      f.shared->config.value.check_usage = false;
      // With check_usage off, this single refresh is still expected to send `usage`, carrying only
      // the plan name.
      refresh_usage(*f.shared);
    }},
    DriveRow{PageEvent::Sessions, [](Fixture& f) {
      // A SessionStart hook for s1 is expected to send the session list.
      handle_hook_event(*f.shared, decode_hook_event({{"session_id", "s1"}, {"hook_event_name", "SessionStart"}}));
    }},
    DriveRow{PageEvent::Activities, [](Fixture& f) {
      handle_activity(*f.shared, json::Value{{"id", "r1"}, {"state", "running"}, {"command", "make"}});
    }},
    DriveRow{PageEvent::Asks, [](Fixture& f) {
      // The nonce is 32 'a' characters, and the held request's reply callback ignores its reply.
      hold_ask(*f.shared, std::make_shared<HeldRequest>([](HttpReply) {}), std::string(32, 'a'),
               decode_hook_event({{"session_id", "s1"}, {"hook_event_name", "PermissionRequest"},
                                  {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}));
    }},
    DriveRow{PageEvent::Windows, [](Fixture& f) { find_session_window(*f.shared, "s1", "repo", {}, 1); }},
    DriveRow{PageEvent::Stats, [](Fixture& f) {
      // A UserPromptSubmit hook and then a Stop hook for s1, which together are expected to send
      // the stats.
      for (const char* name : {"UserPromptSubmit", "Stop"})
        handle_hook_event(*f.shared, decode_hook_event({{"session_id", "s1"}, {"hook_event_name", name}}));
    }},
    DriveRow{PageEvent::Reminder, [](Fixture& f) {
      f.shared->config.value.break_minutes = 1;
      std::uint64_t now = 1'000'000'000;
      // The first source captures `now` by reference, so each tick reads the advanced clock.
      BreakSources sources{[&] { return now; }, [] { return std::uint64_t{0}; }, [] { return false; }};
      std::uint64_t previous = now;
      // Three ticks at 1,000,000,000, 1,000,060,000 and 1,000,120,000 ms, each 60,000 ms (one
      // break_minutes) apart.
      for (int i = 0; i < 3; ++i, now += 60'000) (void)break_tick(*f.shared, sources, previous);
    }},
    DriveRow{PageEvent::Prs, [](Fixture& f) {
      ASSERT_TRUE(set_setting(f.shared, "show_prs", true));
      // Turning show_prs on and then off; at least one of the two is expected to send `prs`.
      ASSERT_TRUE(set_setting(f.shared, "show_prs", false));
    }},
    DriveRow{PageEvent::Media, [](Fixture& f) {
      platform::MediaPlayerInfo player;
      player.id = "org.mpris.MediaPlayer2.fake";
      player.status = "Playing";
      player.title = "Song";
      // A single Playing player with a title on the null backend gives media_pass something to
      // send.
      platform::null::set_players({player});
      MediaWatch watch;
      media_pass(*f.shared, watch);
    }},
    DriveRow{PageEvent::Keys, [](Fixture& f) {
      // Answer keys are switched on and an ask is held first, so register_answer_keys has a held
      // ask when it runs.
      f.shared->config.value.answer_keys = true;
      hold_ask(*f.shared, std::make_shared<HeldRequest>([](HttpReply) {}), std::string(32, 'a'),
               decode_hook_event({{"session_id", "s1"}, {"hook_event_name", "PermissionRequest"},
                                  {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}));
      // The first callback accepts every key and the second does nothing.
      KeyRegistrar registrar{[](const AnswerKey&) { return true; }, [](const AnswerKey&) {}};
      (void)register_answer_keys(*f.shared, registrar, {});
    }},
    DriveRow{PageEvent::Hotkey, [](Fixture& f) {
      // take_key_wait runs with {0, 1} and a wait whose pressed list is {0}, and is expected to
      // send `hotkey`.
      KeyRegistrar registrar{[](const AnswerKey&) { return true; }, [](const AnswerKey&) {}};
      (void)take_key_wait(*f.shared, registrar, {0, 1}, platform::KeyWait{.pressed = {0}});
    }},
    DriveRow{PageEvent::Hover, [](Fixture& f) {
      Watchdog dog;
      // A default Watchdog with only the fixture's app set is enough for set_hover to emit.
      dog.app = f.shared->app;
      set_hover(dog, true);
    }},
    DriveRow{PageEvent::Seen, [](Fixture& f) {
      Watchdog dog;
      // As with hover, only the app is set before the screen is marked blanked.
      dog.app = f.shared->app;
      set_screen_blanked(dog, true);
    }},
};
// The same compile-time check as the route table, so every event needs a drive.
static_assert(one_row_each_event(kDriveRows), "kDriveRows needs one row for each PageEvent, in the enum's order");

// An event the program never sends would leave its listeners waiting, and one sent to another
// window than its row names would never reach them: each event, driven through the program,
// is emitted and goes to its row's window. The windows each event reached are written for the
// page's check (ui/src/page_events.test.ts), which holds them against the pages that listen.
TEST(PageEvents, EachEventIsSentByTheProgramToItsWindow) {
  platform::null::FreshDesktop desktop;
  json::Value windows = json::Value::object();
  for (const DriveRow& row : kDriveRows) {
    const PageEventRoute route = page_event_route(row.event);
    // Every failure in this pass is tagged with the event's name.
    SCOPED_TRACE(std::string(route.name));
    std::set<std::string> reached;
    {
      // A new Fixture for each row, destroyed when the block ends, keeps one row's state and sends
      // apart from the next.
      Fixture f;  // Claude Code's folder and the home folder in it too
      // Both variables point at the fixture folder, so the .claude.json written by the Usage row
      // lies in each of them.
      EnvVar claude_dir("CLAUDE_CONFIG_DIR", f.dir.path.c_str());
      EnvVar home("HOME", f.dir.path.c_str());
      row.drive(f);
      for (const auto& sent : platform::take_emitted(f.shared->app)) {
        // Sends of other events made along the way are skipped, and only this row's event is
        // checked.
        if (sent.event != route.name) continue;
        EXPECT_EQ(sent.label, route.window);
        reached.insert(sent.label);
      }
    }
    // An empty set means that no call in the drive sent the event at all.
    EXPECT_FALSE(reached.empty()) << "nothing the program does sends `" << route.name << "`";
    json::Value labels = json::Value::array();
    for (const std::string& label : reached) labels.push_back(label);
    // Maps each event name to the labels it reached; on a passing run `state` gets [""] and `asks`
    // gets ["island"].
    windows[std::string(route.name)] = std::move(labels);
  }
  // The file is written atomically so that the page's check never reads it half written.
  auto written = write_file_atomic(std::filesystem::path(QS_BINARY_DIR) / "page-event-windows.json",
                                   json::write_pretty(windows) + "\n");
  ASSERT_TRUE(written) << written.error();
}

TEST(PageEvents, SmallWritersSpellAsTheDocumentWriter) {
  std::vector<std::string> ids = {"a", "Grüße \"ü\"\n", ""};
  json::Value array = json::Value::array();
  for (const auto& id : ids) array.push_back(id);
  // The quoted id, the id with a newline, the non-ASCII id and the empty id must all come out
  // exactly as json::write spells them.
  EXPECT_EQ(write_windows_json(ids), json::write(array));
  EXPECT_EQ(write_windows_json({}), "[]");
  EXPECT_EQ(write_hotkey_json("allow"), R"("allow")");
  EXPECT_EQ(write_hover_json(true), "true");
  EXPECT_EQ(write_hover_json(false), "false");
}

// Samples of each event's payload, written by the event's own writer on small records: one
// with every optional part filled, and one with each left empty where the event has such parts.
// The page's check (ui/src/page_events.test.ts) reads the file and holds each sample against
// the page's types, so a writer and the page can't drift apart unnoticed.
Session full_session() {
  // Fills every optional field of a session, so the sample shows each part the page can receive.
  Session s;
  s.id = "s1";
  s.name = "repo";
  s.cwd = "/home/u/repo";
  s.working = true;
  s.tool = Caption{"Bash", "make"};
  s.snippet = "Fix the build";
  s.lastMessage = "Done.";
  s.agents.push_back(Agent{"a1", "Explore", "Look around", 5, Caption{"Read", "x.cpp"}, "tu1"});
  // The second agent leaves its caption and its last field empty, so both shapes of an agent
  // appear.
  s.agents.push_back(Agent{"a2", "Plan", "", 6, std::nullopt, std::nullopt});
  s.toolStartedMs = 1;
  s.turnStartedMs = 2;
  s.lastTurnMs = 3;
  s.doneAtMs = 4;
  s.error = Caption{"API error", "overloaded"};
  s.errorAtMs = 6;
  s.lastEventMs = 7;
  s.tasks.push_back(Task{"t1", "local_bash", "running", "Tests", "make test"});
  s.tokens = Tokens{10, 20};
  return s;
}

// The Asks row passes one suggestion array and one null, which covers both forms.
AskView ask_view(json::Value suggestions) {
  AskView v;
  v.nonce = "n1";
  v.sessionId = "s1";
  v.tool = "Bash";
  v.input = json::Value{{"command", "ls"}};
  v.suggestions = std::move(suggestions);
  return v;
}

// Each event's samples, one row an event in the enum's order (a missing row doesn't compile).
struct SampleRow {
  PageEvent event;
  // Each writer returns one or more payload texts, and each must parse as JSON.
  std::vector<std::string> (*write)(SharedState& shared);
};
constexpr std::array kSampleRows{
    SampleRow{PageEvent::State, [](SharedState& shared) -> std::vector<std::string> {
      // Built from the fixture's own shared state rather than from a hand-made record.
      return {json::write(build_ui_state(shared))};
    }},
    SampleRow{PageEvent::Usage, [](SharedState&) -> std::vector<std::string> {
      // One usage with both limits, the second without a reset time, and one default Usage.
      return {write_usage_json(Usage{"Max", UsageLimit{12.5, "2026-01-01T00:00:00Z"}, UsageLimit{40, std::nullopt}}),
              write_usage_json(Usage{})};
    }},
    SampleRow{PageEvent::Sessions, [](SharedState&) -> std::vector<std::string> {
      return {write_sessions_json({full_session(), Session{}})};
    }},
    SampleRow{PageEvent::Activities, [](SharedState&) -> std::vector<std::string> {
      // The first run has ended with exit code -1, and the second has neither an end nor a code.
      return {write_activities_json({Activity{"r1", "make", "repo", "/home/u/repo", 1, 2, -1},
                                     Activity{"r2", "", "", "", 1, std::nullopt, std::nullopt}})};
    }},
    SampleRow{PageEvent::Asks, [](SharedState&) -> std::vector<std::string> {
      return {write_asks_json({ask_view(json::Value::array({json::Value{{"type", "addRules"}}})),
                               ask_view(nullptr)})};
    }},
    SampleRow{PageEvent::Windows, [](SharedState&) -> std::vector<std::string> {
      return {write_windows_json({"s1"})};
    }},
    SampleRow{PageEvent::Stats, [](SharedState&) -> std::vector<std::string> {
      // A filled Stats and a default one.
      return {write_stats_json(Stats{"2026-01-01", 3, 4000, 5, 6}), write_stats_json(Stats{})};
    }},
    SampleRow{PageEvent::Reminder, [](SharedState&) -> std::vector<std::string> {
      return {write_reminder_json(Reminder{1000, 2000}), write_reminder_json(std::nullopt)};
    }},
    SampleRow{PageEvent::Prs, [](SharedState&) -> std::vector<std::string> {
      // An open pull request with a finish time and a merged one without; the folder is filled,
      // although the record notes it is never sent.
      return {write_prs_json(PrMap{{"s1", PrStatus{"main", 7, "https://x/pr/7", "OPEN", 1, 2, 3, 9, "/r"}},
                                   {"s2", PrStatus{"b", 8, "https://x/pr/8", "MERGED", 0, 0, 0, std::nullopt, "/r"}}})};
    }},
    SampleRow{PageEvent::Media, [](SharedState&) -> std::vector<std::string> {
      // Playing with a cover and a duration, then a stream with no artist, cover or duration, then
      // no media at all.
      return {write_media_json(Media{"Song", "Band", true, "data:image/png;base64,AA==", 1, 2, 3}),
              write_media_json(Media{"Stream", "", false, std::nullopt, 0, 0, 3}), write_media_json(std::nullopt)};
    }},
    SampleRow{PageEvent::Keys, [](SharedState&) -> std::vector<std::string> {
      // Both key lists filled, and then both empty.
      return {write_keys_json({0, 2}, {1}), write_keys_json({}, {})};
    }},
    SampleRow{PageEvent::Hotkey, [](SharedState&) -> std::vector<std::string> {
      return {write_hotkey_json(kAnswerKeys[0].payload)};
    }},
    SampleRow{PageEvent::Hover, [](SharedState&) -> std::vector<std::string> {
      return {write_hover_json(true)};
    }},
    SampleRow{PageEvent::Seen, [](SharedState&) -> std::vector<std::string> {
      return {write_seen_json(false), write_seen_json(true)};
    }},
};
// The same compile-time check, so every event needs samples.
static_assert(one_row_each_event(kSampleRows), "kSampleRows needs one row for each PageEvent, in the enum's order");

TEST(PageEvents, WritesSamplesOfEachEventForThePage) {
  Fixture f;
  // Here Claude Code's folder is a claude subfolder, while HOME is the fixture folder itself.
  EnvVar claude_dir("CLAUDE_CONFIG_DIR", (f.dir.path / "claude").c_str());
  EnvVar home("HOME", f.dir.path.c_str());
  json::Value samples = json::Value::object();
  for (const SampleRow& row : kSampleRows) {
    std::string name(page_event_route(row.event).name);
    json::Value list = json::Value::array();
    for (const std::string& text : row.write(*f.shared)) {
      // A writer whose text doesn't parse fails here, and the event's name appears in the message.
      auto sample = json::read(text);
      ASSERT_TRUE(sample) << name << ": " << sample.error();
      list.push_back(std::move(*sample));
    }
    // Every event must yield at least one sample.
    EXPECT_FALSE(list.empty()) << name;
    samples[name] = std::move(list);
  }
  auto written = write_file_atomic(std::filesystem::path(QS_BINARY_DIR) / "page-event-samples.json",
                                   json::write_pretty(samples) + "\n");
  ASSERT_TRUE(written) << written.error();
}

}  // namespace
