#include "bridge/hooks.h"
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "bridge/hook_event.h"
#include "state/config.h"
#include "common/files.h"
#include "state/state.h"

#define QS_RUN_BINARY QS_BINARY_DIR "/quellstow-run"
#include "cli/src/wrapper_test_support.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) { return read_file_bytes(p).value_or("<missing>"); }

json::Value parse(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

const HookCommands kCommands = make_hook_commands(47823, "/home/u/.config/com.quellstow.app",
                                                  "/opt/quellstow");

// A user's file: their own hooks, one of them under an event the program doesn't use, and an
// old entry of the program under "Stop" next to a user entry in the same group.
const char* kUserFile = R"({
  "model": "opus",
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}
    ],
    "Stop": [
      {"hooks": [
        {"type": "command", "command": "notify-send done"},
        {"type": "command", "async": true, "command": "curl -H 'X-Quellstow-Token: old' http://127.0.0.1:1/hook"}
      ]}
    ],
    "Custom": [{"hooks": [{"type": "command", "command": "x"}]}],
    "Empty": []
  },
  "permissions": {"allow": []}
})";

// The settings of a running program with Claude Code's folder and its own under `dir`.
struct Sandbox {
  TempDir dir;
  EnvVar claude{"CLAUDE_CONFIG_DIR", nullptr};
  fs::path settings;
  SharedState shared;
  Sandbox() : claude("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str()) {
    settings = dir.path / "claude" / "settings.json";
    shared.config_path = dir.path / "cfg" / "config.json";
    shared.config.value.token = "0123456789abcdef0123456789abcdef";
    shared.config.value.port = 47823;
  }
};

}  // namespace

TEST(Hooks, FindsClaudeSettings) {
  struct Case {
    const char* claude_dir;
    const char* home;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"/c", "/h", fs::path("/c/settings.json")},
      {"/c/", "/h", fs::path("/c/settings.json")},
      {"", "/h", fs::path("/h/.claude/settings.json")},
      {nullptr, "/h", fs::path("/h/.claude/settings.json")},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.claude_dir ? c.claude_dir : "unset") << " "
                                    << (c.home ? c.home : "unset"));
    EnvVar a("CLAUDE_CONFIG_DIR", c.claude_dir), b("HOME", c.home);
    auto got = find_claude_settings();
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->lexically_normal(), c.want->lexically_normal());
    }
  }
  EnvVar a("CLAUDE_CONFIG_DIR", nullptr), b("HOME", nullptr);
  EXPECT_EQ(load_claude_settings().error(), "Couldn't find Claude Code's settings folder");
  SharedState shared;
  EXPECT_EQ(rewrite_hooks(shared, true).error(), "Couldn't find Claude Code's settings folder");
  EXPECT_EQ(rewrite_hooks(shared, false).error(), "Couldn't find Claude Code's settings folder");
}

TEST(Hooks, CommandLinesKeepTheTokenOffTheCommandLine) {
  // Both lines run quellstow-run, which checks who listens before it sends a byte, and name the
  // settings folder, so a Claude Code started with another XDG_CONFIG_HOME or HOME still finds
  // the token.
  EXPECT_EQ(kCommands.event_command,
            "'/opt/quellstow/quellstow-run' --event 47823 --settings-dir "
            "'/home/u/.config/com.quellstow.app' || true");
  EXPECT_EQ(kCommands.decide_command,
            "'/opt/quellstow/quellstow-run' --decide 47823 --settings-dir "
            "'/home/u/.config/com.quellstow.app'");
  auto odd = make_hook_commands(1, "/home/o'neil/cfg", "/home/o'neil/bin");
  EXPECT_EQ(odd.decide_command,
            "'/home/o'\\''neil/bin/quellstow-run' --decide 1 --settings-dir '/home/o'\\''neil/cfg'");
  EXPECT_EQ(odd.event_command,
            "'/home/o'\\''neil/bin/quellstow-run' --event 1 --settings-dir '/home/o'\\''neil/cfg' || true");
  EXPECT_EQ(make_hook_commands(2, "/c", "").decide_command,
            "'quellstow-run' --decide 2 --settings-dir '/c'");
  EXPECT_TRUE(is_own_hook_command(kCommands.event_command));
  EXPECT_TRUE(is_own_hook_command(kCommands.decide_command));
  EXPECT_TRUE(is_own_hook_command("my-quellstow-run --decide"));
  EXPECT_TRUE(is_own_hook_command("/x/quellstow-run --event 1"));
  EXPECT_FALSE(is_own_hook_command("quellstow-run npm test"));
  EXPECT_FALSE(is_own_hook_command("x-quellstow-token"));
}

TEST(Hooks, InstallKeepsTheUsersEntriesAndOrder) {
  auto doc = parse(kUserFile);
  ASSERT_TRUE(install_hooks(doc, kCommands.event_command, kCommands.decide_command));
  ASSERT_TRUE(install_hooks(doc, kCommands.event_command, kCommands.decide_command));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"model", "hooks", "permissions"}));
  auto& hooks = doc["hooks"];
  // The user's events in their order ("Empty" went), then each other installed event in the
  // table's order.
  std::vector<std::string> want = {"PreToolUse", "Stop", "Custom"};
  for (std::string_view e : kHookEventNames)
    if (e != "PreToolUse" && e != "Stop") want.emplace_back(e);
  EXPECT_EQ(keys_of(hooks), want);
  // The user's group first, the program's last, once; the old entry of the program is gone
  // from the mixed group and the user's entry beside it stays.
  ASSERT_EQ(hooks["Stop"].size(), 2u);
  EXPECT_EQ(json::write(hooks["Stop"][0]),
            R"({"hooks":[{"type":"command","command":"notify-send done"}]})");
  // Claude Code waits for the Stop line (a headless session ends the lines still running in
  // the background with its turn); the other events' lines run in the background.
  EXPECT_EQ(json::write(hooks["Stop"][1]),
            R"({"hooks":[{"type":"command","command":)" + json::write(kCommands.event_command) +
                "}]}");
  EXPECT_EQ(json::write(hooks["UserPromptSubmit"][0]),
            R"({"hooks":[{"type":"command","async":true,"command":)" +
                json::write(kCommands.event_command) + "}]}");
  ASSERT_EQ(hooks["PermissionRequest"].size(), 1u);
  EXPECT_EQ(json::write(hooks["PermissionRequest"][0]),
            R"({"hooks":[{"type":"command","command":"'/opt/quellstow/quellstow-run' --decide 47823 --settings-dir '/home/u/.config/com.quellstow.app'","timeout":3600}]})");
  EXPECT_EQ(hooks["PreToolUse"].size(), 2u);
  EXPECT_EQ(hooks["Custom"].size(), 1u);

  strip_own_hooks(doc);
  EXPECT_EQ(json::write(doc), json::write(parse(R"({
    "model": "opus",
    "hooks": {
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
      "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],
      "Custom": [{"hooks": [{"type": "command", "command": "x"}]}]
    },
    "permissions": {"allow": []}
  })")));
}

TEST(Hooks, StripRemovesEmptiedHooksByMovingTheLastMember) {
  auto doc = parse(R"({"a":1,"hooks":{"Stop":[{"hooks":[{"command":"quellstow-run --decide 1"}]}],"E":[]},"b":2,"c":3})");
  strip_own_hooks(doc);
  EXPECT_EQ(json::write(doc), R"({"a":1,"c":3,"b":2})");
  // Connecting to a file that held only the program's entries puts "hooks" at the end.
  doc = parse(R"({"hooks":{"Stop":[{"hooks":[{"command":"X-Quellstow-Token"}]}]},"b":2,"c":3})");
  ASSERT_TRUE(install_hooks(doc, kCommands.event_command, kCommands.decide_command));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"c", "b", "hooks"}));
  // Shapes that aren't groups of entries stay as they are.
  doc = parse(R"({"hooks":{"Stop":[1,{"x":1},{"hooks":[]},{"hooks":[2,{"command":5}]}],"N":7}})");
  auto before = json::write(doc);
  strip_own_hooks(doc);
  EXPECT_EQ(json::write(doc), before);
}

TEST(Hooks, InstallErrors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  for (auto c : {Case{"[]", "settings.json isn't a JSON object"},
                 Case{"null", "settings.json isn't a JSON object"},
                 Case{R"({"hooks":[]})", "\"hooks\" in settings.json isn't an object"},
                 Case{R"({"hooks":{"Stop":{}}})", "\"hooks.Stop\" in settings.json isn't a list"}}) {
    SCOPED_TRACE(c.doc);
    auto doc = parse(c.doc);
    auto r = install_hooks(doc, kCommands.event_command, kCommands.decide_command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Hooks, ConnectAndDisconnectAMissingFile) {
  Sandbox s;
  ASSERT_TRUE(rewrite_hooks(s.shared, true));
  auto doc = parse(get(s.settings));
  EXPECT_EQ(keys_of(doc), std::vector<std::string>{"hooks"});
  EXPECT_EQ(doc["hooks"].size(), kHookEventNames.size());
  EXPECT_FALSE(fs::exists(make_backup_path(s.settings)));
  EXPECT_FALSE(fs::exists(token_header_path(s.shared.config_path.parent_path())));
  EXPECT_EQ(get(s.settings).find("0123456789abcdef"), std::string::npos);

  fs::remove_all(s.dir.path / "claude");
  ASSERT_TRUE(rewrite_hooks(s.shared, false));
  EXPECT_EQ(get(s.settings), "{}\n");
}

TEST(Hooks, RewritesBackUpTheFileFirst) {
  Sandbox s;
  fs::create_directories(s.settings.parent_path());
  put(s.settings, kUserFile);
  ::chmod(s.settings.c_str(), 0640);
  ASSERT_TRUE(rewrite_hooks(s.shared, true));
  EXPECT_EQ(get(make_backup_path(s.settings)), kUserFile);
  auto connected = get(s.settings);
  EXPECT_TRUE(connected.ends_with("}\n"));
  EXPECT_NE(connected.find("\n  \"model\": \"opus\",\n"), std::string::npos);
  struct stat st {};
  ::stat(s.settings.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";

  ASSERT_TRUE(rewrite_hooks(s.shared, false));
  EXPECT_EQ(get(make_backup_path(s.settings)), connected);
  EXPECT_EQ(get(s.settings).find("quellstow"), std::string::npos);
  EXPECT_EQ(make_backup_path("/x/settings.json"), fs::path("/x/settings.json.quellstow-bak"));
}

TEST(Hooks, UnusableFilesAreLeftAlone) {
  Sandbox s;
  fs::create_directories(s.settings.parent_path());
  struct Case {
    std::string text;
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"", "Claude Code's settings.json isn't valid JSON (parse error at line 1, column 1"},
      {"\xEF\xBB\xBF{}", "Claude Code's settings.json isn't valid JSON ("},
      {"{\"a\":", "Claude Code's settings.json isn't valid JSON ("},
      {std::string(200, '[') + std::string(200, ']'), "Claude Code's settings.json isn't valid JSON ("},
      {"{\"a\":\"\xff\"}", "Couldn't read "},
      {"[1]", "settings.json isn't a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    put(s.settings, c.text);
    auto r = rewrite_hooks(s.shared, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_EQ(get(s.settings), c.text);
    EXPECT_FALSE(fs::exists(make_backup_path(s.settings)));
  }
  put(s.settings, "{\"a\":\"\xff\"}");
  EXPECT_EQ(load_claude_settings().error(),
            "Couldn't read " + s.settings.string() + ": stream did not contain valid UTF-8");
  // Disconnecting from a file that isn't an object writes it back unchanged, re-indented.
  put(s.settings, "[1,2]");
  ASSERT_TRUE(rewrite_hooks(s.shared, false));
  EXPECT_EQ(get(s.settings), "[\n  1,\n  2\n]\n");
}

TEST(Hooks, CheckAtStart) {
  Sandbox s;
  fs::create_directories(s.settings.parent_path());
  // No entry of the program: not connected, nothing written.
  const std::string foreign = R"({"hooks":{"Stop":[{"hooks":[{"command":"quellstow-run make"}]}]}})";
  put(s.settings, foreign);
  check_hooks(s.shared);
  EXPECT_FALSE(read_part(s.shared.connected));
  EXPECT_EQ(get(s.settings), foreign);
  EXPECT_EQ(read_part(s.shared.problem), std::nullopt);

  // Current lines under any events, others missing: connected, nothing written (the user may
  // have taken the others out).
  auto commands = build_hook_commands(s.shared);
  json::Value doc = parse(R"({"hooks":{}})");
  doc["hooks"]["Stop"] = json::Value::array({{{"hooks", {{{"command", commands.event_command}}}}}});
  doc["hooks"]["Other"] =
      json::Value::array({{{"hooks", {{{"command", commands.decide_command}}}}}});
  auto current = json::write_pretty(doc);
  put(s.settings, current);
  check_hooks(s.shared);
  EXPECT_TRUE(read_part(s.shared.connected));
  EXPECT_EQ(get(s.settings), current);
  EXPECT_FALSE(fs::exists(make_backup_path(s.settings)));

  // Another port: stale, rewritten with a backup.
  s.shared.connected.value = false;
  s.shared.config.value.port = 40000;
  check_hooks(s.shared);
  EXPECT_TRUE(read_part(s.shared.connected));
  EXPECT_EQ(get(make_backup_path(s.settings)), current);
  auto rewritten = parse(get(s.settings));
  EXPECT_EQ(rewritten["hooks"]["PermissionRequest"][0]["hooks"][0]["command"],
            build_hook_commands(s.shared).decide_command);
  EXPECT_FALSE(rewritten["hooks"].contains("Other"));

  // An earlier release's entries, the Stop line run in the background: rewritten once, the
  // Stop line then waited for; the next start finds it current.
  json::Value earlier = parse(R"({"hooks":{}})");
  ASSERT_TRUE(install_hooks(earlier, build_hook_commands(s.shared).event_command,
                            build_hook_commands(s.shared).decide_command));
  earlier["hooks"]["Stop"][0]["hooks"][0]["async"] = true;
  put(s.settings, json::write_pretty(earlier));
  fs::remove(make_backup_path(s.settings));
  check_hooks(s.shared);
  EXPECT_TRUE(read_part(s.shared.connected));
  EXPECT_EQ(get(make_backup_path(s.settings)), json::write_pretty(earlier));
  auto healed = parse(get(s.settings));
  EXPECT_FALSE(healed["hooks"]["Stop"][0]["hooks"][0].contains("async"));
  EXPECT_TRUE(healed["hooks"]["SessionEnd"][0]["hooks"][0]["async"].get<bool>());
  auto healed_text = get(s.settings);
  fs::remove(make_backup_path(s.settings));
  check_hooks(s.shared);
  EXPECT_EQ(get(s.settings), healed_text);
  EXPECT_FALSE(fs::exists(make_backup_path(s.settings)));

  // A file that can't be read: the problem is shown, connected stays as it was.
  s.shared.connected.value = false;
  put(s.settings, "{");
  check_hooks(s.shared);
  EXPECT_FALSE(read_part(s.shared.connected));
  ASSERT_TRUE(read_part(s.shared.problem));
  EXPECT_TRUE(read_part(s.shared.problem)->starts_with("Claude Code's settings.json isn't valid JSON"));
}

TEST(Hooks, RewriteFailuresLeaveTheFileAlone) {
  Sandbox s;
  fs::create_directories(s.settings.parent_path());
  // The backup can't be written: the file stays as it was.
  put(s.settings, kUserFile);
  fs::create_directories(make_backup_path(s.settings) / "inside");
  auto r = rewrite_hooks(s.shared, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't back up settings.json: Is a directory (os error 21)");
  EXPECT_EQ(get(s.settings), kUserFile);

  // The file's folder can't be made (a dangling link stands in its place).
  auto linked = s.dir.path / "linked";
  fs::create_symlink(s.dir.path / "nowhere", linked);
  {
    EnvVar claude("CLAUDE_CONFIG_DIR", linked.c_str());
    r = rewrite_hooks(s.shared, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't create " + linked.string() + ": File exists (os error 17)");
  }

  // The write itself fails (a link to a folder that doesn't exist).
  fs::remove(s.settings);
  fs::create_symlink(s.dir.path / "gone" / "settings.json", s.settings);
  r = rewrite_hooks(s.shared, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Couldn't write " + s.settings.string() + ": No such file or directory (os error 2)");
}

// Which installs are taken as current at start and which are rewritten: the program's lines
// run otherwise than Claude Code should run them (only the program's own entries count, and an
// "async" that isn't true is no background). An event whose entries the user took out stays
// without them; a file left alone is left byte for byte.
TEST(Hooks, CheckAtStartRewritesOnlyOwnLinesRunTheOtherWay) {
  Sandbox s;
  fs::create_directories(s.settings.parent_path());
  auto commands = build_hook_commands(s.shared);
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    bool rewritten;
  };
  const Case cases[] = {
      {"as installed", [](json::Value&) {}, false},
      {"the Stop line in the background",
       [](json::Value& d) { d["hooks"]["Stop"][0]["hooks"][0]["async"] = true; }, true},
      {"another event's line waited for",
       [](json::Value& d) { d["hooks"]["SessionEnd"][0]["hooks"][0].erase("async"); }, true},
      {"a removed event", [](json::Value& d) { d["hooks"].erase("Notification"); }, false},
      {"an event with the user's own entry alone", [](json::Value& d) {
         d["hooks"]["SessionEnd"] = json::read(R"([{"hooks":[{"type":"command","command":"notify-send bye"}]}])").value();
       }, false},
      {"a removed event and the Stop line in the background", [](json::Value& d) {
         d["hooks"].erase("Notification");
         d["hooks"]["Stop"][0]["hooks"][0]["async"] = true;
       }, true},
      {"an \"async\" that isn't a boolean on the Stop line",
       [](json::Value& d) { d["hooks"]["Stop"][0]["hooks"][0]["async"] = "yes"; }, false},
      {"the user's own Stop line in the background", [](json::Value& d) {
         d["hooks"]["Stop"].push_back(json::read(R"({"hooks":[{"type":"command","async":true,"command":"notify-send done"}]})").value());
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value doc = json::Value::object();
    ASSERT_TRUE(install_hooks(doc, commands.event_command, commands.decide_command));
    c.change(doc);
    const std::string before = json::write_pretty(doc);
    put(s.settings, before);
    fs::remove(make_backup_path(s.settings));
    check_hooks(s.shared);
    EXPECT_TRUE(read_part(s.shared.connected));
    EXPECT_EQ(fs::exists(make_backup_path(s.settings)), c.rewritten);
    if (!c.rewritten) {
      EXPECT_EQ(get(s.settings), before);
    }
  }
}

// An earlier release's install (the curl event line with its token header file, or the token
// itself in a header; the decide line with the token after the port) is rewritten at start
// with a backup: every line of the program then runs quellstow-run, the user's lines stay
// where they were, and the next start finds the file current.
TEST(Hooks, EarlierReleasesEventLinesAreRewrittenAtStart) {
  const std::string cfg = "/home/u/.config/com.quellstow.app";
  struct Case {
    const char* what;
    std::string event;
    std::string decide;
  };
  const Case cases[] = {
      {"the token header file",
       "curl -s -m 2 -o /dev/null -H 'Content-Type: application/json' -H @'" + cfg +
           "/X-Quellstow-Token' --data-binary @- http://127.0.0.1:47823/hook || true",
       "'/opt/quellstow/quellstow-run' --decide 47823 --settings-dir '" + cfg + "'"},
      {"the token on the lines",
       "curl -s -m 2 -o /dev/null -H 'Content-Type: application/json' -H 'X-Quellstow-Token: "
       "0123456789abcdef0123456789abcdef' --data-binary @- http://127.0.0.1:47823/hook || true",
       "'/opt/quellstow/quellstow-run' --decide 47823 0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    fs::create_directories(s.settings.parent_path());
    json::Value doc = parse(R"({"model":"opus","hooks":{
      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]}],
      "Stop":[{"hooks":[{"type":"command","command":"curl -s http://127.0.0.1:9/mine"}]}]}})");
    ASSERT_TRUE(install_hooks(doc, c.event, c.decide));
    const std::string before = json::write_pretty(doc) + "\n";
    put(s.settings, before);
    check_hooks(s.shared);
    EXPECT_TRUE(read_part(s.shared.connected));
    EXPECT_EQ(read_part(s.shared.problem), std::nullopt);
    EXPECT_EQ(get(make_backup_path(s.settings)), before);

    const auto now = build_hook_commands(s.shared);
    const std::string after = get(s.settings);
    EXPECT_EQ(after.find("X-Quellstow-Token"), std::string::npos);
    EXPECT_EQ(after.find("0123456789abcdef"), std::string::npos);
    auto rewritten = parse(after);
    EXPECT_EQ(keys_of(rewritten), (std::vector<std::string>{"model", "hooks"}));
    // The user's lines first, where they were, then the program's.
    EXPECT_EQ(rewritten["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "audit.sh");
    EXPECT_EQ(rewritten["hooks"]["Stop"][0]["hooks"][0]["command"], "curl -s http://127.0.0.1:9/mine");
    EXPECT_EQ(rewritten["hooks"]["Stop"][1]["hooks"][0]["command"], now.event_command);
    for (std::size_t i = 0; i < kHookEventNames.size(); ++i) {
      const auto& groups = rewritten["hooks"][std::string(kHookEventNames[i])];
      std::size_t own = 0;
      for (const auto& group : groups)
        for (const auto& entry : group["hooks"])
          if (is_own_hook_command(entry["command"].get<std::string>())) {
            ++own;
            EXPECT_EQ(entry["command"], static_cast<HookEventKind>(i) == HookEventKind::PermissionRequest
                                            ? now.decide_command
                                            : now.event_command);
          }
      EXPECT_EQ(own, 1u) << kHookEventNames[i];
    }
    // The next start leaves the file alone.
    fs::remove(make_backup_path(s.settings));
    check_hooks(s.shared);
    EXPECT_EQ(get(s.settings), after);
    EXPECT_FALSE(fs::exists(make_backup_path(s.settings)));
  }
}

// While the program is down another local user takes its port: the event line and the
// permission line, run by the shell exactly as the installer writes them, send it neither the
// token nor the event, and both end at once with nothing printed and exit code 0.
TEST(Hooks, TheLinesSendNothingToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto user = wrapper_test::other_user();
  ASSERT_TRUE(user) << "no user id is free";
  const std::string token = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
  const std::string secret = "the-secret-prompt-4f1c";
  const std::string event = R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","cwd":"/tmp",)"
                            R"("prompt":")" + secret + R"("})";
  const std::string ask = R"({"session_id":"s1","hook_event_name":"PermissionRequest","cwd":"/tmp",)"
                          R"("tool_name":"Bash","tool_input":{"command":"echo )" + secret + R"("}})";
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    wrapper_test::OthersListener listener(*user, address);
    ASSERT_NE(listener.port, 0) << "the listener didn't start";
    wrapper_test::ConfigHome home;
    home.write_settings(listener.port, token);
    const HookCommands lines = make_hook_commands(listener.port, home.dir / "com.quellstow.app",
                                                  fs::path(QS_RUN_BINARY).parent_path());
    for (const auto& [line, input] : {std::pair{lines.event_command, event}, std::pair{lines.decide_command, ask}}) {
      SCOPED_TRACE(line);
      wrapper_test::Wrapper::Options opt;
      opt.launcher = {"/bin/sh", "-c", line, "sh"};  // the wrapper's own path lands in $1, unused
      const auto started = std::chrono::steady_clock::now();
      auto done = wrapper_test::run_wrapper({}, opt, input);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.out, "");
      // Nothing to wait for: the listener is refused before a byte goes (its own limit, 2 s
      // in all for the event line, leaves ample room).
      EXPECT_LT(took, std::chrono::seconds(30));
      auto got = listener.next_connection();
      ASSERT_TRUE(got) << "no connection reached the listener";
      EXPECT_EQ(*got, "");
      EXPECT_EQ(got->find(token), std::string::npos);
      EXPECT_EQ(got->find(secret), std::string::npos);
    }
  }
}
