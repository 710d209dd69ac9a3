/*
 * Tests for the pull-request companion: how each check is counted, how git and gh runs are limited
 * and repaired, how a look-up reads a real repository and a scripted gh, how stored entries gain
 * and keep their finished moment, and how the watcher pass and the refresh thread share work
 * across sessions. GhWorld builds the repository and a fake gh whose reply is picked by writing
 * its mode file. PrsFixture turns show_prs on, because store_pr and refresh_pr do nothing while it
 * is off, and collects the "prs" payloads emitted to the island.
 */
#include "companions/prs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "state/state.h"
#include "tests/support/desktop_testing.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_desktop::get;
using testing_desktop::put;
using Kind = PrLookup::Kind;

// The recorded gh replies and error texts that the fake gh prints, found under the source tree.
const fs::path kGhData = fs::path(QS_SOURCE_DIR) / "app/src/testdata/gh";

// Each case puts one check into a one-element rollup, so exactly one counter must reach 1. The
// empty conclusion with state SUCCESS counts as pending: a conclusion that is text is read before
// state, and an empty result is pending.
TEST(Prs, CheckCountingTable) {
  struct Case {
    const char* check;
    const char* counted;
  };
  const Case cases[] = {
      {R"({"status":"IN_PROGRESS","conclusion":"SUCCESS"})", "pending"},
      {R"({"status":"QUEUED"})", "pending"},
      {R"({"status":"completed","conclusion":"SUCCESS"})", "pending"},  // exact case only
      {R"({"status":"COMPLETED","conclusion":"SUCCESS"})", "passed"},
      {R"({"status":"COMPLETED","conclusion":"NEUTRAL"})", "passed"},
      {R"({"status":"COMPLETED","conclusion":"SKIPPED"})", "passed"},
      {R"({"status":"COMPLETED","conclusion":"","state":"SUCCESS"})", "pending"},
      {R"({"status":"COMPLETED","conclusion":"FAILURE"})", "failed"},
      {R"({"status":"COMPLETED","conclusion":"CANCELLED"})", "failed"},
      {R"({"status":"COMPLETED","conclusion":"success"})", "failed"},
      {R"({"status":7,"conclusion":"SUCCESS"})", "passed"},  // a status that isn't text is unread
      {R"({"conclusion":null,"state":"SUCCESS"})", "passed"},
      {R"({"state":"EXPECTED"})", "pending"},
      {R"({"state":"PENDING"})", "pending"},
      {R"({"state":"ERROR"})", "failed"},
      {R"({})", "pending"},
      {"null", "pending"},
      {R"("SUCCESS")", "pending"},
  };
  for (const auto& c : cases) {
    json::Value rollup = json::Value::array();
    // Every case text is valid JSON, so the read result is dereferenced without a check.
    rollup.push_back(*json::read(c.check));
    CheckCounts n = count_checks(&rollup);
    // Names the first counter that isn't zero; the sum check below makes sure it was the only one.
    std::string got = n.passed ? "passed" : n.failed ? "failed" : n.pending ? "pending" : "none";
    EXPECT_EQ(got, c.counted) << c.check;
    EXPECT_EQ(n.passed + n.failed + n.pending, 1u);
  }
  // Anything but an array (null, an object, a string) counts nothing.
  for (const char* no_checks : {"null", "{}", R"("x")"}) {
    auto v = *json::read(no_checks);
    CheckCounts n = count_checks(&v);
    EXPECT_EQ(n.passed + n.failed + n.pending, 0u);
  }
  EXPECT_EQ(count_checks(nullptr).pending, 0u);
}

// The process has gone, or is a zombie waiting for init: either way no longer running.
bool stopped(int pid) {
  // Polls until the stat line shows the zombie state after the parenthesised command name, or the
  // entry is gone.
  return wait_until([&] {
    std::string stat = get("/proc/" + std::to_string(pid) + "/stat");
    return stat == "<missing>" || stat.find(") Z ") != std::string::npos;
  });
}

// The process id a test's tool wrote into `file`; none when it never ran that far.
std::optional<int> pid_in(const fs::path& file) {
  std::string text = get(file);
  int pid = 0;
  // from_chars stops at the first non-digit, so the newline echo writes is ignored; an empty or
  // partly written file gives no pid.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

TEST(Prs, RunWithTimeout) {
  testing_desktop::TempDir dir;
  // On exit 0 only standard output counts, with its leading spaces and trailing blank lines
  // trimmed.
  auto ok = run_with_timeout("sh", {"-c", "printf '  main\\n\\n'; printf 'noise' >&2"}, dir.path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "main");
  // Were standard input left open, cat would block until the limit and the run would fail; its
  // empty output shows input ends at once.
  auto here = run_with_timeout("sh", {"-c", "pwd; echo \"$GH_PROMPT_DISABLED\"; cat"}, dir.path);
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, dir.path.string() + "\n1");  // in the folder, prompts off, empty input
  // On a non-zero exit the output is dropped and standard error is kept, with the invalid byte
  // replaced by the replacement character and the leading space and newline left in place.
  auto bad = run_with_timeout("sh", {"-c", "printf 'out'; printf ' fatal: \\377\\n' >&2; exit 3"},
                              dir.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), " fatal: \xEF\xBF\xBD\n");  // untrimmed, repaired
  // A program that can't start fails with the empty text, as look_up_pr expects when gh isn't
  // installed.
  auto missing = run_with_timeout("quellstow-no-such-tool", {}, dir.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "");
  // A folder that doesn't exist makes the run fail.
  auto gone = run_with_timeout("sh", {"-c", "true"}, (dir.path / "gone").string());
  ASSERT_FALSE(gone);
  // A flood is read to its end but kept to 1 MiB.
  auto flood = run_with_timeout("sh", {"-c", "head -c 5000000 /dev/zero | tr '\\0' a"}, dir.path);
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->size(), std::size_t{1} << 20);
}

TEST(Prs, AToolPastItsLimitIsKilledWithItsChildren) {
  testing_desktop::TempDir dir;
  fs::path child = dir.path / "child";
  // A limit a busy machine still leaves the shell time to start its child in, well below the
  // 20 s a run gets when no limit is given.
  auto start = std::chrono::steady_clock::now();
  // The shell backgrounds a long sleep, records its pid and waits, so only the 5 s limit ends the
  // run.
  auto hung = run_with_timeout(
      "sh", {"-c", "sleep 300 & echo $! > '" + child.string() + "'; echo started; wait"}, dir.path,
      5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "");
  // The recorded sleep must have stopped too, showing the kill reaches what the tool started.
  auto pid = pid_in(child);
  ASSERT_TRUE(pid) << "the shell never started its child: " << get(child);
  EXPECT_TRUE(stopped(*pid));
}

// A real repository on a branch, and a fake gh first on PATH that prints recorded replies.
struct GhWorld {
  testing_desktop::TempDir dir;
  fs::path repo = dir.path / "repo";
  fs::path bin = dir.path / "bin";
  fs::path mode = dir.path / "mode";
  fs::path log = dir.path / "gh.log";
  fs::path child = dir.path / "child";
  // Puts bin ahead of the inherited PATH so the fake gh is found before any real one.
  EnvVar path{"PATH", (bin.string() + ":" + std::getenv("PATH")).c_str()};

  GhWorld() {
    fs::create_directories(repo);
    fs::create_directories(bin);
    // The empty commit lets HEAD name the branch; a repository with no commit gives no branch.
    git("init -q -b feature/island");
    git("-c user.name=Test -c user.email=test@example.com commit -q --allow-empty -m first");
    // Each run appends one line with its folder, GH_PROMPT_DISABLED and arguments, which gh_runs
    // counts. The mode picks a hang, a non-JSON success, an error text with exit 4 or 1, a file at
    // an absolute path, or a recorded reply.
    put(bin / "gh",
        "#!/bin/sh\n"
        "printf '%s|%s|%s\\n' \"$PWD\" \"$GH_PROMPT_DISABLED\" \"$*\" >> '" + log.string() + "'\n"
        "mode=$(cat '" + mode.string() + "')\n"
        "case \"$mode\" in\n"
        "  hang) sleep 300 & echo $! > '" + child.string() + "'; wait ;;\n"
        "  garbage) echo 'Showing pull request 42'; exit 0 ;;\n"
        "  signed-out.stderr) cat '" + (kGhData / "signed-out.stderr").string() + "' >&2; exit 4 ;;\n"
        "  *.stderr) cat '" + kGhData.string() + "/'\"$mode\" >&2; exit 1 ;;\n"
        "  /*) cat \"$mode\" ;;\n"
        "  *) cat '" + kGhData.string() + "/'\"$mode\" ;;\n"
        "esac\n");
    // The script must be executable for run_with_timeout to start it.
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // Until a test picks another, every run gets the reply with one passed and two pending checks.
    reply("pending.json");
  }
  void git(const std::string& args) const {
    std::string cmd = "cd '" + repo.string() + "' && git " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void reply(const std::string& m) const { put(mode, m); }
  std::size_t gh_runs() const {
    std::string text = get(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST(Prs, LookUpReadsGitAndGh) {
  GhWorld w;
  // With the default reply the look-up finds one passed check and two pending ones, and no
  // finished moment yet.
  PrLookup found = look_up_pr(w.repo);
  ASSERT_EQ(found.kind, Kind::Found);
  EXPECT_EQ(found.status.branch, "feature/island");
  EXPECT_EQ(found.status.number, 42u);
  EXPECT_EQ(found.status.url, "https://github.com/acme/widgets/pull/42");
  EXPECT_EQ(found.status.state, "OPEN");
  EXPECT_EQ(found.status.passed, 1u);
  EXPECT_EQ(found.status.failed, 0u);
  EXPECT_EQ(found.status.pending, 2u);
  EXPECT_EQ(found.status.folder, w.repo.string());
  EXPECT_FALSE(found.status.finishedAtMs);
  // One gh run, in the repository, with prompts off and the branch after "--".
  EXPECT_EQ(get(w.log), w.repo.string() +
                            "|1|pr view --json number,state,statusCheckRollup,url -- feature/island\n");

  struct Case {
    const char* mode;
    Kind kind;
    std::uint64_t passed, failed, pending;
  };
  // none.stderr must carry the "no pull requests found" text look_up_pr searches for; signed-out's
  // error text must lack it, so it stays a failed look-up. Non-Found outcomes leave all counts at
  // zero.
  const Case cases[] = {
      {"passing.json", Kind::Found, 4, 0, 0},
      {"failing.json", Kind::Found, 1, 2, 0},
      {"no-checks.json", Kind::Found, 0, 0, 0},
      {"none.stderr", Kind::NoPullRequest},
      {"signed-out.stderr", Kind::LookupFailed},
      {"garbage", Kind::NoPullRequest},
  };
  for (const auto& c : cases) {
    w.reply(c.mode);
    PrLookup got = look_up_pr(w.repo);
    EXPECT_EQ(got.kind, c.kind) << c.mode;
    EXPECT_EQ(got.status.passed, c.passed) << c.mode;
    EXPECT_EQ(got.status.failed, c.failed) << c.mode;
    EXPECT_EQ(got.status.pending, c.pending) << c.mode;
  }
  // A reply without a usable number or address is no pull request; a state that isn't text
  // is stored as the empty text.
  fs::path file = w.dir.path / "reply.json";
  w.reply(file.string());
  // In turn: a negative number, a fraction, a number as text, no url, no number, a null url, an
  // array, and an empty reply.
  for (const char* body : {R"({"number":-1,"url":"u"})", R"({"number":1.5,"url":"u"})",
                           R"({"number":"1","url":"u"})", R"({"number":1})", R"({"url":"u"})",
                           R"({"number":1,"url":null})", R"([1])", ""}) {
    put(file, body);
    EXPECT_EQ(look_up_pr(w.repo).kind, Kind::NoPullRequest) << body;
  }
  // The largest unsigned 64-bit number is kept; a numeric state becomes the empty text and a
  // missing rollup counts no checks.
  put(file, R"({"number":18446744073709551615,"url":"u","state":3})");
  PrLookup odd = look_up_pr(w.repo);
  ASSERT_EQ(odd.kind, Kind::Found);
  EXPECT_EQ(odd.status.number, 18446744073709551615u);
  EXPECT_EQ(odd.status.state, "");
  EXPECT_EQ(odd.status.pending, 0u);
}

// Where PATH finds a program now.
fs::path on_path(const std::string& name) {
  // Tries each ':'-separated entry in order, including a trailing empty one, and returns the first
  // executable match, or an empty path.
  std::string path = std::getenv("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find(':', at), path.size());
    fs::path candidate = fs::path(path.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

TEST(Prs, NoBranchOrNoGh) {
  GhWorld w;
  std::size_t runs = w.gh_runs();
  // A detached HEAD makes rev-parse print "HEAD", which counts as no pull request.
  w.git("checkout -q --detach");
  EXPECT_EQ(look_up_pr(w.repo).kind, Kind::NoPullRequest);
  testing_desktop::TempDir plain;  // not a repository
  EXPECT_EQ(look_up_pr(plain.path).kind, Kind::NoPullRequest);
  EXPECT_EQ(look_up_pr((plain.path / "gone").string()).kind, Kind::NoPullRequest);
  fs::create_directories(plain.path / "fresh");
  ASSERT_EQ(std::system(("git init -q '" + (plain.path / "fresh").string() + "'").c_str()), 0);
  EXPECT_EQ(look_up_pr(plain.path / "fresh").kind, Kind::NoPullRequest);  // no commit yet
  // None of the cases above got as far as gh.
  EXPECT_EQ(w.gh_runs(), runs);  // gh never asked

  // git but no gh at all: no answer this time.
  w.git("checkout -q feature/island");
  testing_desktop::TempDir only_git;
  // PATH now holds only git, so gh can't start; its empty error text lacks the no-pull-request
  // text, so the entry would stay.
  fs::create_symlink(on_path("git"), only_git.path / "git");
  EnvVar path("PATH", only_git.path.c_str());
  EXPECT_EQ(look_up_pr(w.repo).kind, Kind::LookupFailed);
}

TEST(Prs, AHangingGhIsKilledAndTheEntryStays) {
  GhWorld w;
  w.reply("hang");
  // The limit holds for git too, which must answer first: long enough for a busy machine, well
  // below the 20 s a run gets when no limit is given.
  auto start = std::chrono::steady_clock::now();
  // The hanging gh is killed at the 5 s limit and the look-up gives no answer, which store_pr
  // leaves the entry untouched for.
  EXPECT_EQ(look_up_pr(w.repo, 5s).kind, Kind::LookupFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto pid = pid_in(w.child);
  ASSERT_TRUE(pid) << "gh never ran: " << get(w.log);
  EXPECT_TRUE(stopped(*pid));
}

struct PrsFixture : testing::Test {
  testing_desktop::Fixture f;
  SharedState& shared = *f.shared;
  PrsFixture() {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.show_prs = true;
  }
  // Every event must be "prs" sent to the island; the tests rely on each call returning only what
  // was emitted since the previous one.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(shared.app)) {
      EXPECT_EQ(e.event, "prs");
      EXPECT_EQ(e.label, "island");
      out.push_back(e.payload);
    }
    return out;
  }
  static PrLookup found(std::uint64_t number, std::uint64_t passed, std::uint64_t failed,
                        std::uint64_t pending, const std::string& folder = "/work/widgets") {
    PrStatus s;
    s.branch = "feature/island";
    s.number = number;
    s.url = "https://github.com/acme/widgets/pull/" + std::to_string(number);
    s.state = "OPEN";
    s.passed = passed;
    s.failed = failed;
    s.pending = pending;
    s.folder = folder;
    return {Kind::Found, s};
  }
  // Reads the stored moment; at throws when the session has no entry.
  std::optional<std::uint64_t> finished(const std::string& id = "s1") {
    return read_part(shared.prs).at(id).finishedAtMs;
  }
};

TEST_F(PrsFixture, StoreAndTheFinishedMoment) {
  // The first store emits the whole map, with finishedAtMs null.
  store_pr(shared, "s1", found(42, 1, 0, 2));
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            R"({"s1":{"branch":"feature/island","number":42,"url":"https://github.com/acme/widgets/pull/42",)"
            R"("state":"OPEN","passed":1,"failed":0,"pending":2,"finishedAtMs":null}})");
  store_pr(shared, "s1", found(42, 1, 0, 2));
  EXPECT_TRUE(events().empty());  // nothing changed

  std::uint64_t before = now_ms();
  // Pending goes from 2 to 0 with three checks finished, so the moment is taken between before and
  // after.
  store_pr(shared, "s1", found(42, 2, 1, 0));
  std::uint64_t after = now_ms();
  EXPECT_EQ(events().size(), 1u);
  ASSERT_TRUE(finished());
  EXPECT_GE(*finished(), before);
  EXPECT_LE(*finished(), after);
  std::uint64_t at = *finished();
  store_pr(shared, "s1", found(42, 2, 1, 0));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(finished(), at);
  store_pr(shared, "s1", found(42, 3, 1, 0));  // a later count keeps the moment
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(finished(), at);

  // A different number doesn't inherit the old moment.
  store_pr(shared, "s1", found(43, 0, 0, 1));  // a new pull request on the branch
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(finished());
  // Pending 1 to 0 with nothing passed or failed sets no moment.
  store_pr(shared, "s1", found(43, 0, 0, 0));  // pending gone with nothing finished
  EXPECT_FALSE(finished());
  // Drains the event of the store above.
  events();

  // A failed look-up keeps the entry and emits nothing.
  store_pr(shared, "s1", {Kind::LookupFailed, {}});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(read_part(shared.prs).size(), 1u);
  // Removing the entry emits the empty map; removing it again changes nothing, so nothing is sent.
  store_pr(shared, "s1", {Kind::NoPullRequest, {}});
  EXPECT_EQ(events(), std::vector<std::string>{"{}"});
  store_pr(shared, "s1", {Kind::NoPullRequest, {}});
  EXPECT_TRUE(events().empty());

  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.show_prs = false;
  }
  // With show_prs off nothing is stored, even into an empty map.
  store_pr(shared, "s1", found(42, 1, 0, 2));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(read_part(shared.prs).empty());
}

TEST_F(PrsFixture, WatcherPassLooksUpPendingFoldersOnce) {
  GhWorld w;
  std::string folder = w.repo.string();
  // s1 and s2 share one folder with pending checks, so one gh run must answer both.
  for (const char* id : {"s1", "s2"}) {
    shared.sessions.value[id].id = id;
    shared.sessions.value[id].cwd = folder;
    shared.prs.value[id] = found(42, 1, 0, 2, folder).status;
  }
  // An entry whose session has ended is removed by the pass.
  shared.prs.value["ended"] = found(42, 1, 0, 2, folder).status;
  shared.sessions.value["s3"].id = "s3";
  // s3 has nothing pending, so it is neither looked up nor changed.
  shared.prs.value["s3"] = found(7, 1, 0, 0, "/somewhere/else").status;  // nothing pending

  w.reply("passing.json");
  std::uint64_t before = now_ms();
  watch_prs_once(shared, 5s);
  EXPECT_EQ(w.gh_runs(), 1u);
  PrMap map = read_part(shared.prs);
  EXPECT_FALSE(map.contains("ended"));
  ASSERT_TRUE(map.contains("s1") && map.contains("s2") && map.contains("s3"));
  for (const char* id : {"s1", "s2"}) {
    EXPECT_EQ(map[id].passed, 4u) << id;
    EXPECT_EQ(map[id].pending, 0u) << id;
    ASSERT_TRUE(map[id].finishedAtMs) << id;
    EXPECT_GE(*map[id].finishedAtMs, before);
  }
  EXPECT_EQ(map["s3"].number, 7u);
  // One event for each of s1 and s2; the removal of "ended" sends none.
  EXPECT_EQ(events().size(), 2u);  // one for each stored change, none for the removal

  // Nothing pending: nothing run.
  watch_prs_once(shared, 5s);
  EXPECT_EQ(w.gh_runs(), 1u);

  // Off: vanished sessions still go, nothing is looked up.
  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.show_prs = false;
  }
  // Ended sessions are dropped before the show_prs check, so s2 goes while s1's pending check is
  // not looked up.
  shared.prs.value["s1"].pending = 1;
  shared.sessions.value.erase("s2");
  watch_prs_once(shared, 5s);
  EXPECT_EQ(w.gh_runs(), 1u);
  EXPECT_FALSE(read_part(shared.prs).contains("s2"));
  EXPECT_TRUE(events().empty());
}

TEST_F(PrsFixture, RefreshStartsALookUpOnlyWhenItCan) {
  GhWorld w;
  // An empty folder returns before any look-up is queued.
  refresh_pr(shared, "s1", "");
  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.show_prs = false;
  }
  refresh_pr(shared, "s1", w.repo.string());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.gh_runs(), 0u);
  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.show_prs = true;
  }
  refresh_pr(shared, "s1", w.repo.string());
  // The look-up stores, then emits: waiting on the emit sees both.
  std::vector<std::string> seen;
  // Polls the events for up to 60 s; the entry is stored before it is emitted, so the map read
  // below already has it.
  wait_until([&] { return !(seen = events()).empty(); }, 60s, 10ms);
  EXPECT_EQ(seen.size(), 1u);
  PrMap map = read_part(shared.prs);
  ASSERT_EQ(map.size(), 1u);
  // The default reply's two pending checks.
  EXPECT_EQ(map["s1"].pending, 2u);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Turns that end by the hundred start no thread each: one thread runs the look-ups in turn,
// once a folder, and a session's new refresh replaces its waiting ones.
TEST_F(PrsFixture, ManyTurnEndsShareOneLookUpThread) {
  GhWorld w;
  std::size_t before = threads_of_this_process();
  // The second round replaces each session's two waiting look-ups instead of adding to them.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 150; ++i) refresh_pr(shared, "s" + std::to_string(i), w.repo.string());
  // At most the one refresh thread is added.
  EXPECT_LE(threads_of_this_process(), before + 1);
  EXPECT_TRUE(wait_until([&] { return read_part(shared.prs).size() == 150; }));
  // Sessions due together in one folder share a look-up, so gh runs stay far below one a session.
  EXPECT_LT(w.gh_runs(), 10u) << "a look-up a session, not a folder";
  std::lock_guard guard(shared.pr_refreshes.lock);
  // The look-ups due now have run; each session keeps only its look a minute later.
  EXPECT_EQ(shared.pr_refreshes.value.waiting.size(), 150u);  // each session's second look
}

}  // namespace
