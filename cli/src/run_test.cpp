// Run mode of quellstow-run: the command, its exit code and the two activity reports.
#include <regex>

#include "wrapper_test_support.h"

using namespace wrapper_test;

namespace {

// Written into the settings so each head check can expect it back in X-Quellstow-Token.
const std::string kToken = "7d1f0a2b3c4d5e6f7a8b9c0d1e2f3a4b";

// A head with no body; the wrapper waits only for the first byte of an answer, so this ends each
// report's wait.
Reply no_content(const Request&) { return Reply{"HTTP/1.1 204 No Content\r\n\r\n"}; }

// Returns the value of the first "id" field, or empty when there is none, and an empty id then
// fails the pattern check.
std::string id_of(const std::string& body) {
  std::smatch m;
  std::regex_search(body, m, std::regex(R"re("id":"([^"]*)")re"));
  return m.size() > 1 ? m[1].str() : "";
}

TEST(RunMode, NoArgumentsPrintsUsage) {
  ScriptedServer server(no_content);
  ConfigHome home;
  home.write_settings(server.port, kToken);
  // The settings are valid here, so zero connections show that no report is sent when the usage
  // text is printed.
  Outcome o = run_wrapper({}, in_home(home));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Usage: quellstow-run <command> [arguments]\n  e.g. quellstow-run npm run build\n");
  EXPECT_EQ(server.connection_count(), 0);
}

TEST(RunMode, ReportsRunningAndFinishedUnderOneId) {
  ScriptedServer server(no_content);
  ConfigHome home;
  home.write_settings(server.port, kToken);
  // The folder and an argument are bytes that aren't UTF-8; they still work.
  auto folder = home.dir / "work\xff";
  std::filesystem::create_directories(folder);
  Wrapper::Options opt = in_home(home);
  opt.cwd = folder.string();
  // "a b", the empty argument and it's need quotes; 50% and café stay bare; the 0xff in n\xff
  // stays bare too but turns into U+FFFD in the JSON.
  Wrapper w({"sh", "-c", "exit 3", "x", "a b", "", "it's", "50%", "caf\xc3\xa9", "n\xff"}, opt);
  // Read before finish reaps the process, because the id has to begin with this pid.
  pid_t pid = w.pid;
  Outcome o = w.finish();
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "");

  auto requests = server.taken();
  ASSERT_EQ(requests.size(), 2u);
  std::string id = id_of(requests[0].body);
  // The pid, a dash, then a positive millisecond count with no leading zero.
  EXPECT_TRUE(std::regex_match(id, std::regex(std::to_string(pid) + "-[1-9][0-9]*"))) << id;
  // Keys come in sorted order; JSON doubles the backslash of the shell's '\'' escape.
  EXPECT_EQ(requests[0].body,
            R"({"command":"sh -c 'exit 3' x 'a b' '' 'it'\\''s' 50% café n)"
            "\xef\xbf\xbd"
            R"(","cwd":")" +
                home.dir.string() + "/work\xef\xbf\xbd" + R"(","id":")" + id + R"(","state":"running"})");
  EXPECT_EQ(requests[1].body, R"({"exit_code":3,"id":")" + id + R"(","state":"finished"})");
  for (const auto& r : requests) {
    // The exact head lines in order, with the token line between Content-Type and Content-Length.
    std::vector<std::string> head = {
        "POST /activity HTTP/1.1",
        "Host: 127.0.0.1:" + std::to_string(server.port),
        "Content-Type: application/json",
        "X-Quellstow-Token: " + kToken,
        "Content-Length: " + std::to_string(r.body.size()),
        "Connection: close",
    };
    EXPECT_EQ(r.lines(), head);
  }
}

TEST(RunMode, ExitsWithTheCommandsCodeAndReportsIt) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Covers a normal exit, a death by signal reported as 128 plus the signal, and a start failure
  // that gives 1 and prints the quoted command.
  const std::vector<Case> cases = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      // The wrapper ignores SIGPIPE itself; the command gets the default back.
      {{"sh", "-c", "kill -PIPE $$"}, 128 + SIGPIPE, ""},
      {{"no-such-command-for-quellstow", "a b"},
       1,
       "quellstow-run: couldn't start no-such-command-for-quellstow 'a b': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ScriptedServer server(no_content);
    ConfigHome home;
    home.write_settings(server.port, kToken);
    Outcome o = run_wrapper(c.args, in_home(home));
    EXPECT_EQ(o.status, c.code);
    EXPECT_EQ(o.err, c.err);
    auto requests = server.taken();
    ASSERT_EQ(requests.size(), 2u);
    // The trailing comma stops a short code from matching a longer one: "exit_code":1, can't be
    // found in a body with "exit_code":13.
    EXPECT_NE(requests[1].body.find("\"exit_code\":" + std::to_string(c.code) + ","), std::string::npos)
        << requests[1].body;
  }
}

// SIGHUP and SIGTERM sent to the wrapper reach the command; SIGINT from the terminal (sent to
// the whole group) ends the command but not the wrapper. Either way "finished" is reported.
TEST(RunMode, SignalsWhileTheCommandRuns) {
  struct Case {
    int signal;
    bool whole_group;
  };
  // With whole_group the signal goes to the process group, as a terminal's Ctrl-C would; otherwise
  // it goes only to the wrapper.
  for (auto c : {Case{SIGHUP, false}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(strsignal(c.signal));
    ScriptedServer server(no_content);
    ConfigHome home;
    home.write_settings(server.port, kToken);
    Wrapper::Options opt = in_home(home);
    // A group of its own, so that signalling -pid reaches the wrapper and its command and leaves
    // the test process alone.
    opt.own_group = true;
    Wrapper w({"sh", "-c", "echo ready; exec sleep 60"}, opt);
    // The command prints only after the wrapper has posted "running" and started it, so the signal
    // arrives while the command runs.
    ASSERT_TRUE(w.wait_for_output("ready\n"));
    ::kill(c.whole_group ? -w.pid : w.pid, c.signal);
    Outcome o = w.finish();
    EXPECT_EQ(o.status, 128 + c.signal);
    auto requests = server.taken();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("\"exit_code\":" + std::to_string(128 + c.signal) + ","),
              std::string::npos)
        << requests[1].body;
  }
}

// A wrapper started with SIGCHLD ignored still waits for its command and gets its code.
TEST(RunMode, StartedWithChildSignalsIgnored) {
  ScriptedServer server(no_content);
  ConfigHome home;
  home.write_settings(server.port, kToken);
  Wrapper::Options opt = in_home(home);
  // Wrapper resets every disposition to the default, so bash sets SIGCHLD to ignored and execs the
  // wrapper, which keeps that setting across exec.
  opt.launcher = {"/bin/bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"};
  Outcome o = run_wrapper({"sh", "-c", "sleep 0.1; exit 3"}, opt);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "");
  auto requests = server.taken();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("\"exit_code\":3,"), std::string::npos) << requests[1].body;
}

TEST(RunMode, UnusableSettingsStillRunTheCommand) {
  // Every config but the missing one names the live server's port, so any connection would mean
  // the flawed file was still used.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no config.json", std::nullopt},
      {"not JSON", "{\"port\": {port}"},
      {"not an object", "[{port}]"},
      {"port with a fraction", R"({"token":"t","port":{port}.0})"},
      {"port as a string", R"({"token":"t","port":"{port}"})"},
      {"port above 65535", R"({"token":"t","port":70000})"},
      {"token missing", R"({"port":{port}})"},
      {"text after the object", R"({"token":"t","port":{port}} x)"},
      // Well formed, but longer than any settings file the program writes (about 600 bytes)
      // can be: not read at all.
      {"past the size bound", R"({"token":"t","port":{port}})" + std::string(1u << 20, ' ')},
  };
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server(no_content);
    ConfigHome home;
    if (config) {
      std::string text = *config;
      if (auto at = text.find("{port}"); at != std::string::npos) {
        // Six is the length of the "{port}" placeholder.
        text.replace(at, 6, std::to_string(server.port));
      }
      home.write_config(text);
    }
    Outcome o = run_wrapper({"sh", "-c", "exit 3"}, in_home(home));
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "");
    // The command still ran and gave its own code 3, with nothing on standard error and no report
    // sent.
    EXPECT_EQ(server.connection_count(), 0);
  }
}

}  // namespace
