#include "state/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/files.h"
#include "state/state.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string get(const fs::path& p) { return read_file_bytes(p).value_or("<missing>"); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const char* kDefaultFile = R"({
  "token": "",
  "port": 47823,
  "hide_when_idle": false,
  "hide_in_fullscreen": true,
  "auto_update": true,
  "start_with_windows": false,
  "monitor": "primary",
  "style": "notch",
  "exclude_from_capture": false,
  "privacy": false,
  "sound_done": false,
  "sound_needs": false,
  "check_usage": true,
  "show_media": true,
  "break_minutes": 0,
  "long_tool_minutes": 10,
  "quiet_until": 0,
  "answer_keys": false,
  "ping_url": "",
  "ping_after_minutes": 5,
  "show_prs": false
}
)";

}  // namespace

TEST(Config, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(write_config_text(Config{}), kDefaultFile);
  Config c;
  c.token = "abc";
  c.port = 65535;
  c.monitor = MonitorChoice::Cursor;
  c.style = IslandStyle::Island;
  c.privacy = true;
  c.quiet_until = 18446744073709551615ull;
  c.break_minutes = 4294967295u;
  c.ping_url = "https://ntfy.sh/x \"q\" é";
  auto back = config_from_json(*json::read(write_config_text(c)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(Config, LoadsGoodFiles) {
  TempDir dir;
  auto path = dir.path / "config.json";
  struct Case {
    const char* text;
    Config want;
  };
  Config only_token;
  only_token.token = "abc";
  Config from_array;
  from_array.token = "t";
  from_array.port = 1234;
  from_array.hide_when_idle = true;
  Config cursor;
  cursor.monitor = MonitorChoice::Cursor;
  const std::vector<Case> cases = {
      {R"({"token":"abc"})", only_token},
      {" \r\n\t{\"token\":\"abc\",\"theme\":{\"deep\":[1,2,{\"x\":null}]}}\n", only_token},
      {R"(["t",1234,true])", from_array},
      {R"({"monitor":{"cursor":null}})", cursor},
      {"{\"tok\\u0065n\":\"abc\"}", only_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(path, c.text);
    EXPECT_EQ(load_config(path), c.want);
    EXPECT_EQ(get(path), c.text) << "a good file stays as it is";
    EXPECT_FALSE(fs::exists(dir.path / "config.json.bad"));
  }
}

TEST(Config, BadFilesGiveDefaultsAndAreKeptAside) {
  TempDir dir;
  auto path = dir.path / "config.json";
  auto bad = dir.path / "config.json.bad";
  const std::vector<std::string> texts = {
      "",
      R"({"port":65536})",
      R"({"port":47823.0})",
      R"({"port":-0})",
      R"({"port":1e3})",
      R"({"port":-1})",
      R"({"quiet_until":null})",
      R"({"token":"a","token":"b"})",
      R"({"token":"a",})",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{}x",
      R"({"monitor":"Cursor"})",
      R"({"style":{"notch":null,"island":null}})",
      R"({"monitor":{"cursor":1}})",
      "{\"token\":\"\xff\"}",
      // The array form with one element more than there are keys.
      [] {
        const json::Value defaults = config_to_json(Config{});
        json::Value values = json::Value::array();
        for (const auto& [key, value] : defaults.items()) values.push_back(value);
        values.push_back(true);
        return json::write(values);
      }(),
      "5",
      "\"text\"",
      std::string(200, '[') + std::string(200, ']'),
      R"({"token":"abc)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    fs::remove(bad);
    put(path, text);
    EXPECT_EQ(load_config(path), Config{});
    EXPECT_EQ(get(bad), text) << "the unusable file is kept for the user";
    EXPECT_FALSE(fs::exists(path));
  }
  // Missing file: defaults, nothing moved.
  fs::remove(bad);
  EXPECT_EQ(load_config(path), Config{});
  EXPECT_FALSE(fs::exists(bad));
}

TEST(Config, ConversionErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"port":"1"})", R"(invalid type: string "1", expected u16)"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-5})", "invalid value: integer `-5`, expected u16"},
      {R"({"port":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {R"({"port":-0})", "invalid type: floating point `-0.0`, expected u16"},
      {R"({"port":1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"break_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"quiet_until":null})", "invalid type: null, expected u64"},
      {R"({"quiet_until":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"privacy":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ping_url":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"ping_url":[]})", "invalid type: sequence, expected a string"},
      {R"({"token":{}})", "invalid type: map, expected a string"},
      {R"({"monitor":"Cursor"})", "unknown variant `Cursor`, expected `primary` or `cursor`"},
      {R"({"style":"round"})", "unknown variant `round`, expected `notch` or `island`"},
      {R"({"style":{}})", "invalid value: map, expected map with a single key"},
      {R"({"style":{"notch":null,"island":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"monitor":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"port":0.00025})", "invalid type: floating point `0.00025`, expected u16"},
      {R"({"port":-12.5})", "invalid type: floating point `-12.5`, expected u16"},
      {"7", "invalid type: integer `7`, expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::read(c.json);
    ASSERT_TRUE(v) << v.error();
    auto got = config_from_json(*v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Values built in code (signed integers) read like parsed ones.
  json::Value v = json::Value::object();
  v["port"] = 80;
  EXPECT_EQ(config_from_json(v)->port, 80);
}

TEST(Config, TokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = make_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Config, SaveMakesPrivateFilesAndReportsFailures) {
  TempDir dir;
  SharedState shared;
  shared.config_path = dir.path / "a" / "com.quellstow.app" / "config.json";
  shared.config.value.token = "tok";
  save_config(shared);
  EXPECT_EQ(read_part(shared.problem), std::nullopt);
  EXPECT_EQ(load_config(shared.config_path).token, "tok");
  EXPECT_EQ(mode_of(shared.config_path), 0600u);
  EXPECT_EQ(mode_of(shared.config_path.parent_path()), 0700u);

  // The folder can't be made: the system's text alone.
  put(dir.path / "file", "x");
  shared.config_path = dir.path / "file" / "config.json";
  save_config(shared);
  EXPECT_EQ(read_part(shared.problem), "Not a directory (os error 20)");

  // The file can't be replaced (a folder stands in its place): the prefixed text.
  shared.config_path = dir.path / "cfg" / "config.json";
  fs::create_directories(shared.config_path / "inside");
  save_config(shared);
  EXPECT_EQ(read_part(shared.problem), "Couldn't save settings: Is a directory (os error 21)");
  // A later good save leaves the earlier text in place.
  shared.config_path = dir.path / "ok" / "config.json";
  save_config(shared);
  EXPECT_EQ(read_part(shared.problem), "Couldn't save settings: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(shared.config_path));
}

// A config.json past the bound is not read (the program's own file is far smaller): stderr says
// why, and it is kept aside like any other unusable file.
TEST(Config, FilesPastTheBoundAreNotReadButKeepThePortAndToken) {
  TempDir dir;
  auto path = dir.path / "config.json";
  const std::string json = R"({"token":"tok"})";
  put(path, json + std::string(kMaxConfigFileBytes - json.size(), ' '));
  EXPECT_EQ(load_config(path).token, "tok");

  // A file an older release wrote with a 2 MiB ping address: the port and token stay, and a
  // config.json that holds them is written in its place; the file itself is kept aside.
  Config binding;
  binding.token = "0123456789abcdef0123456789abcdef";
  binding.port = 41234;
  binding.ping_url = "https://ntfy.sh/" + std::string(2u << 20, 'x');
  binding.sound_done = true;
  const std::string long_file = write_config_text(binding);
  put(path, long_file);
  testing::internal::CaptureStderr();
  Config kept = load_config(path);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(path.string() + " is larger than 1048576 bytes"), std::string::npos) << said;
  Config expected;
  expected.token = binding.token;
  expected.port = binding.port;
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(get(dir.path / "config.json.bad"), long_file);
  EXPECT_EQ(load_config(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);

  // Nothing of the binding at its beginning: the defaults, and nothing written.
  for (const std::string& lead : {std::string(kMaxConfigFileBytes + 1, ' '),
                                  "[\"tok\"," + std::string(kMaxConfigFileBytes, ' ') + "]",
                                  R"({"port":"x","token":"tok",")" + std::string(kMaxConfigFileBytes, 'x')}) {
    put(path, lead);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(path), Config{});
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::file_size(dir.path / "config.json.bad"), lead.size());
  }
}

// No hook line reads the token header file of an earlier release: it goes at start, a missing
// one is no error.
TEST(Config, AnEarlierReleasesTokenHeaderFileGoes) {
  TempDir dir;
  auto folder = dir.path / "cfg";
  ASSERT_TRUE(create_dirs(folder, 0700));
  auto path = token_header_path(folder);
  ASSERT_TRUE(write_file_atomic(path, "X-Quellstow-Token: abc\n", 0600));
  ASSERT_TRUE(remove_token_header(folder));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remove_token_header(folder));
}

// Settings end up saved, or stderr says why not: nothing fails silently at start.
TEST(Config, SettingsThatCantBeSavedSaySoOnStderr) {
  TempDir dir;
  SharedState shared;
  shared.config.value.token = "tok";

  // config.json is a folder and config.json.bad already exists: the folder goes aside under
  // the next free name, and the settings are saved.
  auto cfg = dir.path / "a" / "config.json";
  fs::create_directories(cfg / "inside");
  put(dir.path / "a" / "config.json.bad", "older");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(cfg), Config{});
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("kept it as " + (dir.path / "a" / "config.json.bad.2").string()), std::string::npos) << said;
  EXPECT_EQ(get(dir.path / "a" / "config.json.bad"), "older");
  shared.config_path = cfg;
  save_config(shared);
  EXPECT_EQ(load_config(cfg).token, "tok");

  // A link to a folder that doesn't exist: the defaults, and the failed save is on stderr.
  auto linked = dir.path / "b" / "config.json";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(dir.path / "gone" / "config.json", linked);
  EXPECT_EQ(load_config(linked), Config{});
  shared.config_path = linked;
  testing::internal::CaptureStderr();
  save_config(shared);
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(linked.string() + ": Couldn't save settings: No such file or directory"),
            std::string::npos)
      << said;
  // A link to a file yet to be made in an existing folder: saved through the link.
  fs::create_directories(dir.path / "gone");
  save_config(shared);
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(load_config(linked).token, "tok");
}

// The settings the page may change, with their defaults, in the file's order, written into the
// build folder for the page's check (ui/src/settings/settings_keys.test.tsx): its types take
// each one with its kind of value, and its settings page has a control for each boolean.
TEST(Config, WritesTheSettingsThePageChangesForThePage) {
  const json::Value defaults = config_to_json(Config{});
  json::Value writable = json::Value::object();
  for (const SettingKey& k : setting_keys())
    if (k.page.writes) writable[k.name] = defaults[k.name];
  ASSERT_FALSE(writable.empty());
  auto written = write_file_atomic(std::filesystem::path(QS_BINARY_DIR) / "page-settings.json",
                                   json::write_pretty(writable) + "\n");
  ASSERT_TRUE(written) << written.error();
}
