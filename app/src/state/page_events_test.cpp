#include "state/page_events.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "bridge/activities.h"
#include "bridge/ask_list.h"
#include "bridge/sessions.h"
#include "bridge/stats.h"
#include "common/files.h"
#include "companions/breaks.h"
#include "companions/keys.h"
#include "companions/media.h"
#include "companions/prs.h"
#include "companions/usage.h"
#include "core/wiring.h"
#include "platform/null/recording.h"
#include "tests/support/desktop_testing.h"

namespace {

using namespace testing_desktop;

TEST(PageEvents, EachEventGoesByItsOwnNameToItsWindow) {
  std::set<std::string_view> names;
  platform::App* app = platform::make_recording_app();
  for (PageEvent event : kPageEvents) {
    PageEventRoute route = page_event_route(event);
    EXPECT_TRUE(names.insert(route.name).second) << route.name << " twice";
    ASSERT_TRUE(emit_page_event(app, event, "null"));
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

// The text of the program's source files (tests and the event table's own module left out).
std::string program_sources() {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(QS_SOURCE_DIR) / "app/src")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".h")) ||
        name.ends_with("_test.cpp") || name.starts_with("page_events."))
      continue;
    auto text = read_file_bytes(entry.path());
    if (text) all += *text;
  }
  return all;
}

// An event the program never sends would leave its listeners waiting: each row's event is
// emitted somewhere in the program, `emit_page_event(<app>, PageEvent::X, ...)`.
TEST(PageEvents, EachEventIsSentByTheProgram) {
  const std::string sources = program_sources();
  const std::regex emit(R"(emit_page_event\(\s*[^,()]+(?:\(\))?,\s*PageEvent::(\w+))");
  std::set<std::string> sent;
  for (std::sregex_iterator it(sources.begin(), sources.end(), emit), end; it != end; ++it) sent.insert((*it)[1]);
  // The enumerator of each row, as page_events.h spells it.
  auto header = read_file_bytes(std::filesystem::path(QS_SOURCE_DIR) / "app/src/state/page_events.h");
  ASSERT_TRUE(header);
  const std::regex row(R"re(PageEventRow\{PageEvent::(\w+), \{"(\w+)")re");
  std::map<std::string, std::string> enumerator_of;
  for (std::sregex_iterator it(header->begin(), header->end(), row), end; it != end; ++it)
    enumerator_of[(*it)[2]] = (*it)[1];
  for (PageEvent event : kPageEvents) {
    const std::string name(page_event_route(event).name);
    ASSERT_TRUE(enumerator_of.contains(name)) << name;
    EXPECT_TRUE(sent.contains(enumerator_of[name])) << "nothing sends `" << name << "`";
  }
}

TEST(PageEvents, SmallWritersSpellAsTheDocumentWriter) {
  std::vector<std::string> ids = {"a", "Grüße \"ü\"\n", ""};
  json::Value array = json::Value::array();
  for (const auto& id : ids) array.push_back(id);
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
  Session s;
  s.id = "s1";
  s.name = "repo";
  s.cwd = "/home/u/repo";
  s.working = true;
  s.tool = Caption{"Bash", "make"};
  s.snippet = "Fix the build";
  s.lastMessage = "Done.";
  s.agents.push_back(Agent{"a1", "Explore", "Look around", 5, Caption{"Read", "x.cpp"}, "tu1"});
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
  std::vector<std::string> (*write)(SharedState& shared);
};
constexpr std::array kSampleRows{
    SampleRow{PageEvent::State, [](SharedState& shared) -> std::vector<std::string> {
      return {json::write(build_ui_state(shared))};
    }},
    SampleRow{PageEvent::Usage, [](SharedState&) -> std::vector<std::string> {
      return {write_usage_json(Usage{"Max", UsageLimit{12.5, "2026-01-01T00:00:00Z"}, UsageLimit{40, std::nullopt}}),
              write_usage_json(Usage{})};
    }},
    SampleRow{PageEvent::Sessions, [](SharedState&) -> std::vector<std::string> {
      return {write_sessions_json({full_session(), Session{}})};
    }},
    SampleRow{PageEvent::Activities, [](SharedState&) -> std::vector<std::string> {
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
      return {write_stats_json(Stats{"2026-01-01", 3, 4000, 5, 6}), write_stats_json(Stats{})};
    }},
    SampleRow{PageEvent::Reminder, [](SharedState&) -> std::vector<std::string> {
      return {write_reminder_json(Reminder{1000, 2000}), write_reminder_json(std::nullopt)};
    }},
    SampleRow{PageEvent::Prs, [](SharedState&) -> std::vector<std::string> {
      return {write_prs_json(PrMap{{"s1", PrStatus{"main", 7, "https://x/pr/7", "OPEN", 1, 2, 3, 9, "/r"}},
                                   {"s2", PrStatus{"b", 8, "https://x/pr/8", "MERGED", 0, 0, 0, std::nullopt, "/r"}}})};
    }},
    SampleRow{PageEvent::Media, [](SharedState&) -> std::vector<std::string> {
      return {write_media_json(Media{"Song", "Band", true, "data:image/png;base64,AA==", 1, 2, 3}),
              write_media_json(Media{"Stream", "", false, std::nullopt, 0, 0, 3}), write_media_json(std::nullopt)};
    }},
    SampleRow{PageEvent::Keys, [](SharedState&) -> std::vector<std::string> {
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
static_assert(one_row_each_event(kSampleRows), "kSampleRows needs one row for each PageEvent, in the enum's order");

TEST(PageEvents, WritesSamplesOfEachEventForThePage) {
  Fixture f;
  EnvVar claude_dir("CLAUDE_CONFIG_DIR", (f.dir.path / "claude").c_str());
  EnvVar home("HOME", f.dir.path.c_str());
  json::Value samples = json::Value::object();
  for (const SampleRow& row : kSampleRows) {
    std::string name(page_event_route(row.event).name);
    json::Value list = json::Value::array();
    for (const std::string& text : row.write(*f.shared)) {
      auto sample = json::read(text);
      ASSERT_TRUE(sample) << name << ": " << sample.error();
      list.push_back(std::move(*sample));
    }
    EXPECT_FALSE(list.empty()) << name;
    samples[name] = std::move(list);
  }
  auto written = write_file_atomic(std::filesystem::path(QS_BINARY_DIR) / "page-event-samples.json",
                                   json::write_pretty(samples) + "\n");
  ASSERT_TRUE(written) << written.error();
}

}  // namespace
