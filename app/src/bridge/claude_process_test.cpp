#include "bridge/claude_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/asks.h"
#include "bridge/hooks.h"
#include "bridge/lookups.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "state/state.h"
#include "platform/null/recording.h"
#include "tests/support/recorded_scripts.h"
#include "tests/support/support.h"

#define QS_RUN_BINARY QS_BINARY_DIR "/quellstow-run"
#include "cli/src/wrapper_test_support.h"

namespace {

using platform::ProcessStat;

TEST(TraceHook, FindsClaudeCodeAboveTheHookCommandAndItsShell) {
  struct Case {
    std::vector<ProcessStat> chain;  // the client first
    std::optional<int> cli;
    std::uint64_t hook_started = 0;
  };
  const ProcessStat claude{40, 30, "claude.exe", 100};
  const ProcessStat term{30, 20, "bash", 50};
  const Case cases[] = {
      // the event line: curl under the shell Claude Code ran it with
      {{{60, 50, "curl", 300}, {50, 40, "sh", 299}, claude, term}, 40, 299},
      // the permission line
      {{{61, 51, "quellstow-run", 310}, {51, 40, "sh", 309}, claude, term}, 40, 309},
      // a shell that ran the command in its own place
      {{{62, 40, "quellstow-run", 320}, claude, term}, 40, 320},
      // Claude Code run by node: node is its process
      {{{60, 50, "curl", 300}, {50, 45, "sh", 299}, {45, 30, "node", 90}, term}, 45, 299},
      // not one of the program's hook commands (a forwarded port's ssh, say)
      {{{70, 1, "sshd", 5}, {71, 1, "sshd", 1}}, std::nullopt},
      // the chain ends before anything above the shell
      {{{60, 50, "curl", 300}, {50, 40, "sh", 299}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto traced = trace_hook(c.chain);
    ASSERT_EQ(traced.has_value(), c.cli.has_value()) << c.chain.size();
    if (!traced) continue;
    EXPECT_EQ(traced->cli.pid, *c.cli);
    EXPECT_EQ(traced->hook_started, c.hook_started);
  }
}

// The script Claude Code 2.1.x gives /bin/bash -c for a Bash command (its line-library clean-up
// cut short), each ' of the command written as `quote`.
std::string cli_script(std::string_view command, std::string_view quote = R"('"'"')",
                       std::string_view input = " < /dev/null") {
  std::string quoted;
  for (char c : command) {
    if (c == '\'') quoted += quote;
    else quoted += c;
  }
  return R"(source /home/ann/.claude/shell-snapshots/snapshot-bash-17972-lwa7yk.sh 2>/dev/null || true && \builtin shopt -u extglob failglob 2>/dev/null || true && { \builtin unalias -- 'which'; \builtin unset -f -- 'which'; } >/dev/null 2>&1 || true && { 'eval' 'case ":${LD_LIBRARY_PATH:-/}:" in *[:\;[:cntrl:]][!/]*) case "$__cc_lib_drop" in '"'"''"'"') ;; *) ( LD_LIBRARY_PATH= ) 2>/dev/null;; esac;; esac' 2>/dev/null || :; } && eval ')" +
         quoted + "'" + std::string(input) + " && pwd -P >| /tmp/claude-d321-cwd";
}

TEST(RunsWatchedCommand, NeedsANewShellGivenExactlyTheCommand) {
  const ProcessStat claude{40, 30, "claude.exe", 100};
  auto watch = [&](std::string command) { return ToolWatch{claude, 500, std::move(command)}; };
  const ProcessStat bash{90, 40, "bash", 600};
  struct Case {
    ToolWatch watch;
    ProcessStat child;
    std::vector<std::string> args;
    bool runs;
  };
  const Case cases[] = {
      {watch("sleep 15; touch done.txt"), bash, {"/bin/bash", "-c", cli_script("sleep 15; touch done.txt")}, true},
      {watch("sleep 15; touch done.txt"), {90, 40, "bash", 500}, {"/bin/bash", "-c", cli_script("sleep 15; touch done.txt")}, true},
      // started before the hook: a run of the same command from earlier
      {watch("sleep 15; touch done.txt"), {90, 40, "bash", 499}, {"/bin/bash", "-c", cli_script("sleep 15; touch done.txt")}, false},
      // quoted commands, as Claude Code writes them and as a shell reads them back
      {watch("grep 'x' file"), bash, {"/bin/bash", "-c", cli_script("grep 'x' file")}, true},
      {watch("echo 'it''s' > out.txt"), {94, 40, "zsh", 600},
       {"/usr/bin/zsh", "-c", cli_script("echo 'it''s' > out.txt", R"('\'')")}, true},
      {watch("echo \"$HOME\" 'a\nb' | wc -l"), bash, {"/bin/bash", "-c", cli_script("echo \"$HOME\" 'a\nb' | wc -l")}, true},
      // typed, after the shell's options
      {watch("echo 'it''s' > out.txt"), {94, 40, "zsh", 600}, {"/usr/bin/zsh", "-o", "pipefail", "-lc", "echo 'it''s' > out.txt"}, true},
      // look-alikes: the whole command must be the one asked
      {watch("ls"), bash, {"/bin/bash", "-c", cli_script("echo false")}, false},
      {watch("make test"), bash, {"/bin/bash", "-c", cli_script("make test-fast")}, false},
      {watch("git status"), bash, {"/bin/bash", "-c", cli_script("git status --porcelain")}, false},
      {watch("rm -rf build"), bash, {"/bin/bash", "-c", cli_script("echo rm -rf build/tmp")}, false},
      {watch("ls"), bash, {"/bin/bash", "-c", "echo false"}, false},
      {watch("make test"), bash, {"/bin/bash", "-c", "make test-fast"}, false},
      {watch("git status"), bash, {"/bin/bash", "-c", "git status --porcelain"}, false},
      {watch("rm -rf build"), bash, {"/bin/bash", "-c", "echo rm -rf build/tmp"}, false},
      {watch("ls"), bash, {"/bin/bash", "-c", "echo x", "ls"}, false},  // ls is only $0 there
      {watch("ls"), bash, {"/bin/bash", "ls"}, false},                   // a script file
      // not a shell: Claude Code's own git calls, say
      {watch("sleep 15"), {91, 40, "git", 600}, {"/usr/bin/git", "-c", "sleep 15"}, false},
      // one of the program's own hook lines, whatever it holds
      {watch("sleep 15"), {93, 40, "sh", 600},
       {"/bin/sh", "-c", "'/opt/q/quellstow-run' --decide 47823 # sleep 15"}, false},
      {watch("sleep 15"), bash, {"/bin/bash"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs_watched_command(c.child, c.args, c.watch), c.runs) << c.args.back();
}

// The command lines the real CLI started: each runs its own command and no other of the table,
// nor a look-alike of it.
TEST(RunsWatchedCommand, KnowsEveryRecordedScriptByItsWholeCommand) {
  const ProcessStat claude{40, 30, "claude.exe", 100};
  const ProcessStat bash{90, 40, "bash", 600};
  auto recorded = recorded_bash_scripts();
  ASSERT_FALSE(recorded.empty());
  for (const auto& r : recorded) {
    for (const auto& other : recorded)
      EXPECT_EQ(runs_watched_command(bash, r.args, ToolWatch{claude, 500, other.command}),
                &other == &r) << r.command << " as " << other.command;
    for (std::string look_alike : {r.command + " ", r.command.substr(0, r.command.size() - 1),
                                   "echo " + r.command, r.command + "; true"})
      EXPECT_FALSE(runs_watched_command(bash, r.args, ToolWatch{claude, 500, look_alike})) << look_alike;
  }
}

// ---- With real processes: this test program stands for Claude Code ----------------------

pid_t start_shell(const std::string& script) {
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void end_child(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}


struct Replies {
  std::shared_ptr<std::vector<HttpReply>> got = std::make_shared<std::vector<HttpReply>>();
  std::shared_ptr<HeldRequest> request() {
    auto r = got;
    return std::make_shared<HeldRequest>([r](HttpReply reply) { r->push_back(std::move(reply)); });
  }
};

struct LiveWatch : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  ProcessStat self;
  Replies replies;
  void SetUp() override {
    shared->app = platform::make_recording_app();
    self = *platform::read_process(getpid());
  }
  void hold(const std::string& nonce, const std::string& session, std::optional<ToolWatch> watch) {
    shared->asks.value.push_back(Ask{replies.request(), AskView{nonce, session, "Bash", nullptr}, {},
                                     std::move(watch)});
  }
  bool held(const std::string& nonce) {
    std::lock_guard guard(shared->asks.lock);
    return std::any_of(shared->asks.value.begin(), shared->asks.value.end(),
                       [&](const Ask& a) { return a.view.nonce == nonce; });
  }
};

TEST_F(LiveWatch, AnAskAllowedInTheTerminalGoesOnceItsCommandRunsAndTakesNoDecision) {
  const std::string command = "sleep 30; : allowed-in-the-terminal";
  const ToolWatch watch{self, self.started, command};
  Session waiting;
  waiting.id = "s1";
  waiting.lastEventMs = now_ms();
  waiting.working = true;
  waiting.needsYou = true;
  waiting.tool = Caption{"Bash", "sleep 30"};
  shared->sessions.value["s1"] = waiting;
  hold("n1", "s1", watch);
  hold("n2", "s2", ToolWatch{self, self.started, "sleep 31; : not-started"});
  hold("n3", "s3", std::nullopt);

  EXPECT_FALSE(watched_command_started(watch));
  EXPECT_TRUE(release_started_asks(*shared));
  EXPECT_TRUE(held("n1"));

  pid_t child = start_shell(command);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([&] { return watched_command_started(watch); }));
  // A decision can't reach Claude Code any more: the ask goes with an empty answer instead.
  CommandLook look = look_at_command(*shared, "n1");
  ASSERT_EQ(look.running.size(), 1u);
  ASSERT_TRUE(look_is_current(shared->asks.value, "n1", look));
  bool allowed = take_started_command(shared->asks.value, shared->command_claims, "n1", look);
  EXPECT_TRUE(allowed);
  auto decided = decide(shared->asks.value, "token", "n1", "deny", nullptr, allowed);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), "It was allowed in the terminal and is running already");
  EXPECT_FALSE(held("n1"));
  ASSERT_EQ(replies.got->size(), 1u);
  EXPECT_EQ(replies.got->back().status, 204);
  EXPECT_TRUE(replies.got->back().body.empty());

  // The same command asked again: the run that answered n1 is n1's alone; the ticker's watch
  // finds the next run, and the session stops needing you.
  hold("n4", "s1", watch);
  EXPECT_TRUE(release_started_asks(*shared));
  EXPECT_TRUE(held("n4"));
  pid_t second = start_shell(command);
  ASSERT_TRUE(wait_until([&] { return started_commands(watch).size() == 2; }));
  EXPECT_TRUE(release_started_asks(*shared));
  EXPECT_FALSE(held("n4"));
  EXPECT_TRUE(held("n2"));
  EXPECT_TRUE(held("n3"));
  EXPECT_EQ(replies.got->size(), 2u);
  const Session& s = shared->sessions.value.at("s1");
  EXPECT_FALSE(s.needsYou);
  EXPECT_TRUE(s.working);
  EXPECT_TRUE(s.toolStartedMs);
  end_child(child);
  end_child(second);
  // Claims go with their runs.
  release_started_asks(*shared);
  EXPECT_TRUE(shared->command_claims.claimed.empty());

  // A command that started before the hook (the same one run earlier) doesn't count.
  pid_t earlier = start_shell(command);
  ASSERT_TRUE(wait_until([&] { return watched_command_started(watch); }));
  auto started = platform::read_process(earlier);
  ASSERT_TRUE(started);
  EXPECT_FALSE(watched_command_started(ToolWatch{self, started->started + 1, command}));
  end_child(earlier);
}

TEST_F(LiveWatch, ASessionEndsWithItsClaudeCodeProcess) {
  pid_t cli = start_shell("sleep 30");
  ASSERT_GT(cli, 0);
  std::optional<ProcessStat> stat;
  ASSERT_TRUE(wait_until([&] { return (stat = platform::read_process(cli)).has_value(); }));
  for (const char* id : {"gone", "kept"}) {
    Session s;
    s.id = id;
    s.lastEventMs = now_ms();
    s.working = true;
    s.cliPid = stat->pid;
    s.cliStarted = stat->started;
    shared->sessions.value[id] = s;
  }
  shared->sessions.value["kept"].cliPid = getpid();
  shared->sessions.value["kept"].cliStarted = self.started;
  shared->sessions.value["unknown"].id = "unknown";
  shared->sessions.value["unknown"].lastEventMs = now_ms();
  hold("n1", "gone", std::nullopt);
  shared->windows.value["gone"] = WindowEntry{.found = true, .window = 7, .checkedMs = 1};

  ProcessWatcher watcher;
  watch_claude_processes(*shared, watcher, end_sessions_of_ended_processes, 0);
  EXPECT_EQ(shared->sessions.value.size(), 3u);
  platform::take_emitted(shared->app);

  kill(cli, SIGKILL);  // not reaped: it has ended all the same
  ASSERT_TRUE(wait_until([&] {
    watch_claude_processes(*shared, watcher, end_sessions_of_ended_processes, 100);
    std::lock_guard guard(shared->sessions.lock);
    return !shared->sessions.value.contains("gone");
  }));
  EXPECT_TRUE(shared->sessions.value.contains("kept"));
  EXPECT_TRUE(shared->sessions.value.contains("unknown"));
  EXPECT_FALSE(held("n1"));
  ASSERT_EQ(replies.got->size(), 1u);
  EXPECT_EQ(replies.got->back().status, 204);
  EXPECT_FALSE(shared->windows.value.contains("gone"));
  std::vector<std::string> events;
  for (auto& e : platform::take_emitted(shared->app)) events.push_back(e.event);
  EXPECT_NE(std::find(events.begin(), events.end(), "sessions"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "asks"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "windows"), events.end());
  waitpid(cli, nullptr, 0);

  // A session that names another process by the time the end is applied (resumed elsewhere)
  // stays.
  end_sessions_of_ended_processes(*shared, {{"kept", *stat}});
  EXPECT_TRUE(shared->sessions.value.contains("kept"));
}

// What an event line hands over: its parent and that one's ancestors, each with the name it
// read. Only the line's own shells may have ended; Claude Code is the first that is not a
// shell, and must still be the same process, the user's own.
TEST_F(LiveWatch, TheProcessesALineHandsOverAreCheckedBeforeTheyCount) {
  EXPECT_EQ(parse_handed_processes(fmt::format("12:34:7368 {}:{}:6e6f6465", getpid(), self.started)).size(), 2u);
  for (const char* bad : {"12:34", "12:x:73", "12:34:7", "12:34:zz", "1:34:73", "-5:34:73", "12:34:73 x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parse_handed_processes(bad).empty());
  }
  std::string many;
  for (int i = 0; i < 25; ++i) many += fmt::format("{}:1:73 ", 100 + i);
  EXPECT_TRUE(parse_handed_processes(many).empty());

  // A process id no process has (above the kernel's largest).
  const int gone = 1 << 23;
  const ProcessStat me{getpid(), 0, "any", self.started};
  struct Case {
    const char* what;
    std::vector<ProcessStat> handed;
    bool found;
  };
  const Case cases[] = {
      {"the line's shell ended", {{gone, 0, "sh", 5}, me}, true},
      {"the line's shell still there as named", {me}, true},
      {"a process that isn't a shell ended", {{gone, 0, "node", 5}, me}, false},
      {"another start under the same id", {{getpid(), 0, "any", self.started + 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto traced = trace_handed_processes(c.handed);
    ASSERT_EQ(traced.hook.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(traced.hook->cli.pid, getpid());
      EXPECT_EQ(traced.hook->cli.started, self.started);
    }
  }
}

// Claude Code without an ask: its event line has ended by the time the trace thread looks, yet
// the session knows its process from the line's request (this test program stands for Claude
// Code, which runs the line through sh).
TEST_F(LiveWatch, ASessionKnowsItsProcessThoughTheEventLineHasEnded) {
  const std::string token = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  shared->config.value.token = token;
  auto port = start_hook_server_on(shared, 0);
  ASSERT_TRUE(port) << port.error();
  shared->config.value.port = *port;
  wrapper_test::ConfigHome home;
  home.write_settings(*port, token);
  const auto lines = make_hook_commands(*port, home.dir / "com.quellstow.app",
                                        std::filesystem::path(QS_RUN_BINARY).parent_path());
  // The trace thread is held until the line has ended.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(post_trace(*shared, "held", [released] { released.wait(); }));

  wrapper_test::Wrapper::Options opt;
  opt.launcher = {"/bin/sh", "-c", lines.event_command, "sh"};
  auto done = wrapper_test::run_wrapper(
      {}, opt, R"({"session_id":"handed","hook_event_name":"SessionStart","cwd":"/tmp","source":"startup"})");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "");
  {
    std::lock_guard guard(shared->sessions.lock);
    ASSERT_TRUE(shared->sessions.value.contains("handed"));
    EXPECT_EQ(shared->sessions.value.at("handed").cliPid, 0);
  }
  release.set_value();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard guard(shared->sessions.lock);
    const Session& s = shared->sessions.value.at("handed");
    return s.cliPid == getpid() && s.cliStarted == self.started;
  })) << "the session never learnt its Claude Code process";
}

}  // namespace
