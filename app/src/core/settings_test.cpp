#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/desktop_testing.h"
#include "state/config.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "platform/self.h"
#include "platform/null/script.h"

namespace {

using namespace testing_desktop;

json::Value parse(const char* text) { return *json::read(text); }

std::vector<std::string> events(Fixture& f) {
  std::vector<std::string> names;
  for (const auto& e : platform::take_emitted(f.shared->app)) names.push_back(e.event);
  return names;
}

// The members of `export interface {name}` in a page source file.
std::set<std::string> page_members(const char* file, const std::string& name) {
  std::ifstream in(fs::path(QS_SOURCE_DIR) / file);
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  std::set<std::string> members;
  auto start = source.find("export interface " + name + " {");
  if (start == std::string::npos) return members;
  std::string body = source.substr(start, source.find("\n}", start) - start);
  const std::regex member(R"(\n\s+([A-Za-z_]\w*)\??:)");
  for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it)
    members.insert((*it)[1]);
  return members;
}

// The table of keys, seen from outside: each key the page may change goes in through
// set_setting and comes out in config.json and in the state sent to the page; a key hidden from
// the page is neither sent nor taken; every key the page sees is one its types know.
TEST(SetSetting, TheKeyTableHoldsForEveryKey) {
  // A value other than the default for each key the page changes: the other value of each
  // boolean, and one chosen here for each other key (a new such key needs its row).
  const json::Value defaults = config_to_json(Config{});
  std::map<std::string, json::Value> changed = {
      {"monitor", "cursor"},
      {"style", "island"},
      {"break_minutes", 25},
      {"long_tool_minutes", 3},
      {"quiet_until", 1893456000000},
      {"ping_url", "https://ntfy.sh/a-topic"},
      {"ping_after_minutes", 15},
  };
  for (const SettingKey& k : setting_keys())
    if (k.page.writes && defaults[k.name].is_boolean()) changed[k.name] = !defaults[k.name].get<bool>();
  Fixture f;
  TempDir claude;  // the usage refresh that check_usage starts reads Claude Code's folder
  EnvVar claude_dir("CLAUDE_CONFIG_DIR", claude.path.c_str());
  f.shared->config.value.port = 47999;

  std::set<std::string> writable, hidden;
  for (const SettingKey& k : setting_keys()) {
    if (k.page.writes) writable.insert(k.name);
    if (!k.page.sees) hidden.insert(k.name);
  }
  EXPECT_EQ(hidden, (std::set<std::string>{"token", "port"}));
  std::set<std::string> rows;
  for (const auto& [key, value] : changed) rows.insert(key);
  EXPECT_EQ(writable, rows);

  for (const auto& [key, value] : changed) {
    ASSERT_NE(defaults[key], value) << key;
    ASSERT_TRUE(set_setting(f.shared, key, value)) << key;
    auto saved = json::read(get(f.shared->config_path));
    ASSERT_TRUE(saved) << key;
    EXPECT_EQ((*saved)[key], value) << key;
    auto emitted = platform::take_emitted(f.shared->app);
    auto sent = std::find_if(emitted.begin(), emitted.end(),
                             [](const auto& e) { return e.event == "state"; });
    ASSERT_NE(sent, emitted.end()) << key;
    auto state = json::read(sent->payload);
    ASSERT_TRUE(state) << key;
    EXPECT_EQ((*state)[key], value) << key;
  }
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard guard(f.shared->usage.lock);
    return f.shared->usage_refresh_settled == f.shared->usage_refreshes_started;
  }));

  json::Value state = build_ui_state(*f.shared);
  for (const std::string& key : hidden) {
    EXPECT_FALSE(state.contains(key)) << key;
    auto r = set_setting(f.shared, key, json::Value("x"));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), key + " can't be changed here");
  }
  std::string text = json::write(state);
  EXPECT_EQ(text.find(f.shared->config.value.token), std::string::npos);
  EXPECT_EQ(text.find("47999"), std::string::npos);

  // The settings page reads Settings (in UiState); the island reads IslandConfig.
  auto known = page_members("ui/src/settings/notes.ts", "Settings");
  known.merge(page_members("ui/src/types.ts", "IslandConfig"));
  ASSERT_FALSE(known.empty());
  for (const SettingKey& k : setting_keys()) {
    if (!k.page.sees) continue;
    EXPECT_TRUE(state.contains(k.name)) << k.name;
    EXPECT_TRUE(known.contains(k.name)) << k.name << " is not in the page's types";
  }
}

TEST(SetSetting, RefusalsChangeNothingAndSendNothing) {
  const std::string ping_text =
      "The ping address has to start with https:// (or http:// for your own server)";
  struct Case {
    const char* key;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"port", "47824", "port can't be changed here"},
      {"token", R"("abc")", "token can't be changed here"},
      {"Token", R"("abc")", "Token can't be changed here"},
      {"theme", R"("dark")", "theme can't be changed here"},
      {"", "1", " can't be changed here"},
      {"sound_done", R"("yes")",
       "Bad value for sound_done: invalid type: string \"yes\", expected a boolean"},
      {"monitor", R"("Cursor")", "Bad value for monitor: "},
      {"break_minutes", "-1", "Bad value for break_minutes: "},
      {"quiet_until", "1.5", "Bad value for quiet_until: "},
      {"ping_url", "5", ping_text},
      {"ping_url", "null", ping_text},
      {"ping_url", R"("https://")", ping_text},
      {"ping_url", R"("http://a")", ping_text},
      {"ping_url", R"("https://nt fy.sh/x")", ping_text},
      {"ping_url", R"("https://ntfy.sh/x\n")", ping_text},
      {"ping_url", R"("ftp://ntfy.sh/x")", ping_text},
  };
  // Texts longer than a setting takes: whatever is written must read back.
  const std::string long_address = "https://ntfy.sh/" + std::string(2u << 20, 'x');
  const std::string too_long = "https://ntfy.sh/" + std::string(kMaxSettingTextBytes - 15, 'x');
  Fixture f;
  Config before = read_part(f.shared->config);
  for (const auto& c : cases) {
    auto r = set_setting(f.shared, c.key, parse(c.value));
    ASSERT_FALSE(r) << c.key << " " << c.value;
    // The conversion's own texts follow "Bad value for {key}: "; the rest are exact.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_part(f.shared->config), before) << c.key;
    EXPECT_TRUE(events(f).empty()) << c.key;
  }
  for (const std::string& address : {long_address, too_long}) {
    auto r = set_setting(f.shared, "ping_url", json::Value(address));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Bad value for ping_url: longer than 8192 bytes");
    EXPECT_EQ(read_part(f.shared->config), before);
    EXPECT_TRUE(events(f).empty());
  }
  EXPECT_FALSE(fs::exists(f.shared->config_path));
  // The longest address taken reads back.
  const std::string longest = too_long.substr(0, kMaxSettingTextBytes);
  ASSERT_TRUE(set_setting(f.shared, "ping_url", json::Value(longest)));
  EXPECT_EQ(load_config(f.shared->config_path).ping_url, longest);
}

TEST(SetSetting, AcceptedChangeIsStoredSavedAndBroadcast) {
  Fixture f;
  ASSERT_TRUE(set_setting(f.shared, "sound_done", json::Value(true)));
  EXPECT_TRUE(read_part(f.shared->config).sound_done);
  auto saved = json::read(get(f.shared->config_path));
  ASSERT_TRUE(saved) << get(f.shared->config_path);
  EXPECT_EQ((*saved)["sound_done"], true);
  EXPECT_EQ((*saved)["token"], "0123456789abcdef0123456789abcdef");
  auto emitted = platform::take_emitted(f.shared->app);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "state");
  EXPECT_EQ(emitted[0].label, "");  // every window
  EXPECT_NE(emitted[0].payload.find("\"sound_done\":true"), std::string::npos);

  // The same value again is saved and broadcast all the same; other keys of every kind.
  ASSERT_TRUE(set_setting(f.shared, "sound_done", json::Value(true)));
  EXPECT_EQ(events(f), std::vector<std::string>{"state"});
  ASSERT_TRUE(set_setting(f.shared, "monitor", json::Value("cursor")));
  ASSERT_TRUE(set_setting(f.shared, "quiet_until", json::Value(0)));
  ASSERT_EQ(read_part(f.shared->break_changes), 0u);
  ASSERT_TRUE(set_setting(f.shared, "break_minutes", json::Value(25)));
  Config c = read_part(f.shared->config);
  EXPECT_EQ(c.monitor, MonitorChoice::Cursor);
  EXPECT_EQ(c.break_minutes, 25u);
  EXPECT_EQ(read_part(f.shared->break_changes), 1u);  // the break thread, waiting, looks again
  // The other threads that sleep on their settings look again too.
  ASSERT_EQ(read_part(f.shared->ping_changes), 0u);
  ASSERT_TRUE(set_setting(f.shared, "ping_after_minutes", json::Value(10)));
  ASSERT_TRUE(set_setting(f.shared, "ping_url", json::Value("https://ntfy.sh/a-topic")));
  EXPECT_EQ(read_part(f.shared->ping_changes), 2u);
  ASSERT_EQ(read_part(f.shared->media_changes), 0u);
  ASSERT_TRUE(set_setting(f.shared, "show_media", json::Value(false)));
  EXPECT_EQ(read_part(f.shared->media_changes), 1u);
}

TEST(SetSetting, PingUrlClearsThePingProblem) {
  Fixture f;
  for (const char* url : {"https://a", "http://ab", ""}) {
    f.shared->ping_problem.value = "The last ping failed: it answered 404 Not Found";
    ASSERT_TRUE(set_setting(f.shared, "ping_url", json::Value(url))) << url;
    EXPECT_EQ(read_part(f.shared->config).ping_url, url);
    EXPECT_FALSE(read_part(f.shared->ping_problem)) << url;
    auto emitted = platform::take_emitted(f.shared->app);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_NE(emitted[0].payload.find("\"ping_problem\":null"), std::string::npos);
  }
}

TEST(SetSetting, ShowPrsOffEmptiesTheMapAfterTheState) {
  Fixture f;
  f.shared->prs.value["s1"].url = "https://example.com/pr/1";
  ASSERT_TRUE(set_setting(f.shared, "show_prs", json::Value(false)));  // already off
  EXPECT_TRUE(read_part(f.shared->prs).empty());
  auto emitted = platform::take_emitted(f.shared->app);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "state");
  EXPECT_EQ(emitted[1].event, "prs");
  EXPECT_EQ(emitted[1].label, "island");
  EXPECT_EQ(emitted[1].payload, "{}");
  // Turned on: no emptying, no prs event from here (the look-ups send their own; a session
  // without a folder has none to run).
  f.shared->prs.value["s1"].url = "https://example.com/pr/1";
  f.shared->sessions.value["s1"].cwd = "";
  ASSERT_TRUE(set_setting(f.shared, "show_prs", json::Value(true)));
  EXPECT_EQ(read_part(f.shared->prs).size(), 1u);
  EXPECT_EQ(events(f), std::vector<std::string>{"state"});
}

TEST(SetSetting, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  Fixture f;
  platform::null::FreshDesktop desktop;
  ASSERT_TRUE(set_setting(f.shared, "start_with_windows", json::Value(true)));
  auto self = platform::own_executable_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(platform::null::snapshot().autostart, *self);
  ASSERT_TRUE(set_setting(f.shared, "start_with_windows", json::Value(false)));
  EXPECT_EQ(platform::null::snapshot().autostart, std::nullopt);
  ASSERT_TRUE(set_setting(f.shared, "start_with_windows", json::Value(false)));  // absent: fine
}

TEST(SetSetting, AFailedSaveKeepsTheChangeAndShowsTheProblem) {
  Fixture f;
  put(f.dir.path / "blocker", "a file where the settings folder should be");
  f.shared->config_path = f.dir.path / "blocker" / "config.json";
  ASSERT_TRUE(set_setting(f.shared, "privacy", json::Value(true)));
  EXPECT_TRUE(read_part(f.shared->config).privacy);
  auto problem = read_part(f.shared->problem);
  ASSERT_TRUE(problem);
  auto emitted = platform::take_emitted(f.shared->app);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].payload.find(json::write(json::Value(*problem))), std::string::npos);
}

TEST(SetSetting, ConcurrentChangesAreNotLost) {
  Fixture f;
  // The page (main thread) and the ticker change different keys at the same time.
  std::thread ticker([&] {
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(set_setting(f.shared, "quiet_until", json::Value(i)));
  });
  for (int i = 1; i <= 50; ++i)
    ASSERT_TRUE(set_setting(f.shared, "break_minutes", json::Value(i)));
  ticker.join();
  Config c = read_part(f.shared->config);
  EXPECT_EQ(c.quiet_until, 50u);
  EXPECT_EQ(c.break_minutes, 50u);
  auto saved = json::read(get(f.shared->config_path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["token"], "0123456789abcdef0123456789abcdef");
}

}  // namespace
