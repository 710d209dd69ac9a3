#include "companions/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "state/state.h"
#include "tests/support/desktop_testing.h"
#include "tests/support/https_testing.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_desktop::put;
using Kind = FileRead<std::string>::Kind;

const char* kind_name(Kind k) { return k == Kind::Value ? "value" : k == Kind::None ? "none" : "keep"; }

// Claude Code's folder in a temporary place, named by CLAUDE_CONFIG_DIR.
struct ClaudeDir {
  testing_desktop::TempDir dir;
  EnvVar config{"CLAUDE_CONFIG_DIR", dir.path.c_str()};
  fs::path account() const { return dir.path / ".claude.json"; }
  fs::path credentials() const { return dir.path / ".credentials.json"; }
  void token(const std::string& token, std::uint64_t expires) const {
    put(credentials(), R"({"claudeAiOauth":{"accessToken":")" + token +
                           R"(","refreshToken":"r","expiresAt":)" + std::to_string(expires) +
                           R"(,"scopes":["user:inference"],"subscriptionType":"max"}})");
  }
};

TEST(Usage, PlanFromTheAccountFile) {
  ClaudeDir claude;
  struct Case {
    const char* account;  // nullptr: no file
    Kind kind;
    const char* plan;
  };
  const Case cases[] = {
      {R"({"oauthAccount":{"planDisplayName":"  Max \n"}})", Kind::Value, "Claude Max"},
      {R"({"oauthAccount":{"planDisplayName":"Pro"}})", Kind::Value, "Claude Pro"},
      {R"({"oauthAccount":{"planDisplayName":"Claude Team"}})", Kind::Value, "Claude Team"},
      {R"({"oauthAccount":{"planDisplayName":"Claudette"}})", Kind::Value, "Claudette"},
      {R"({"oauthAccount":{"organizationType":"claude_max","organizationRateLimitTier":"default_claude_max_20x"}})",
       Kind::Value, "Claude Max 20x"},
      {R"({"oauthAccount":{"planDisplayName":" ","organizationType":"claude_pro","organizationRateLimitTier":"default_claude_ai"}})",
       Kind::Value, "Claude Pro"},
      {R"({"oauthAccount":{"organizationType":"__team__"}})", Kind::Value, "Team"},
      {R"({"oauthAccount":{"organizationType":"claude_max","organizationRateLimitTier":"default_claude_max_5X"}})",
       Kind::Value, "Claude Max"},
      {R"({"oauthAccount":{"organizationType":"claude_max","organizationRateLimitTier":"tier_x"}})",
       Kind::Value, "Claude Max"},
      {R"({"oauthAccount":{"organizationType":"claude_max","organizationRateLimitTier":"tier_5x"}})",
       Kind::Value, "Claude Max 5x"},
      {R"({"oauthAccount":{"organizationType":"claude_max","organizationRateLimitTier":"20x"}})",
       Kind::Value, "Claude Max"},
      {R"({"oauthAccount":{"organizationType":"STRAßE_éCOLE"}})", Kind::Value, "Straße École"},
      {R"({"oauthAccount":{"organizationType":"ßig"}})", Kind::Value, "SSig"},
      {R"({"oauthAccount":{"organizationType":"___"}})", Kind::None, ""},
      {R"({"oauthAccount":{"organizationType":7}})", Kind::None, ""},
      {R"({"oauthAccount":"Max"})", Kind::None, ""},
      {R"({"numStartups":3})", Kind::None, ""},
      {R"([1,2])", Kind::None, ""},
      {R"({"oauthAccount":{"planDisplayName":"Max")", Kind::Keep, ""},  // half-written
      {"", Kind::Keep, ""},
      {nullptr, Kind::None, ""},
  };
  for (const auto& c : cases) {
    fs::remove(claude.account());
    if (c.account) put(claude.account(), c.account);
    auto plan = read_plan();
    EXPECT_EQ(plan.kind, c.kind) << (c.account ? c.account : "no file") << ": " << kind_name(plan.kind);
    if (c.kind == Kind::Value) {
      EXPECT_EQ(plan.value, c.plan);
    }
  }
  // A folder in the file's place can't be read now: the plan stays.
  fs::create_directory(claude.account());
  EXPECT_EQ(read_plan().kind, Kind::Keep);
}

TEST(Usage, FilesAreFoundThroughHomeWithoutClaudeConfigDir) {
  testing_desktop::TempDir home;
  fs::create_directories(home.path / ".claude");
  put(home.path / ".claude.json", R"({"oauthAccount":{"planDisplayName":"Pro"}})");
  put(home.path / ".claude" / ".credentials.json",
      R"({"claudeAiOauth":{"accessToken":"t","expiresAt":2000.5}})");
  EnvVar home_var("HOME", home.path.c_str());
  auto clock = [] { return std::uint64_t{1000}; };
  {
    EnvVar empty("CLAUDE_CONFIG_DIR", "");  // empty counts as unset
    EXPECT_EQ(read_plan().value, "Claude Pro");
    auto token = read_access_token(clock);
    EXPECT_EQ(token.kind, Kind::Value);
    EXPECT_EQ(token.value, "t");
  }
  EnvVar unset("CLAUDE_CONFIG_DIR", nullptr);
  EnvVar no_home("HOME", nullptr);
  EXPECT_EQ(read_plan().kind, Kind::None);
  EXPECT_EQ(read_access_token(clock).kind, Kind::Keep);
}

TEST(Usage, AccessTokenFromTheCredentialsFile) {
  ClaudeDir claude;
  const std::uint64_t now = 1'760'000'000'000;
  auto clock = [&] { return now; };
  struct Case {
    std::string credentials;  // empty: no file
    Kind kind;
  };
  auto with = [](const std::string& oauth) { return R"({"claudeAiOauth":)" + oauth + "}"; };
  const Case cases[] = {
      {with(R"({"accessToken":"sk-ant-oat01-abc","expiresAt":1760000000001})"), Kind::Value},
      {with(R"({"accessToken":"sk-ant-oat01-abc","expiresAt":1760000000000.5})"), Kind::Value},
      {with(R"({"accessToken":"sk-ant-oat01-abc","expiresAt":1760000000000})"), Kind::None},  // now
      {with(R"({"accessToken":"sk-ant-oat01-abc","expiresAt":1759999999999})"), Kind::None},
      {with(R"({"accessToken":"","expiresAt":1760000000001})"), Kind::None},
      {with(R"({"accessToken":"sk-ant-oat01-abc","expiresAt":"1760000000001"})"), Kind::None},
      {with(R"({"accessToken":"sk-ant-oat01-abc"})"), Kind::None},
      {with(R"({"accessToken":42,"expiresAt":1760000000001})"), Kind::None},
      {with(R"("sk-ant-oat01-abc")"), Kind::None},
      {R"({"other":{}})", Kind::None},
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-abc","expir)", Kind::Keep},  // half-written
      {"", Kind::None},
  };
  for (const auto& c : cases) {
    fs::remove(claude.credentials());
    if (!c.credentials.empty()) put(claude.credentials(), c.credentials);
    auto token = read_access_token(clock);
    EXPECT_EQ(token.kind, c.kind) << c.credentials << ": " << kind_name(token.kind);
    if (c.kind == Kind::Value) {
      EXPECT_EQ(token.value, "sk-ant-oat01-abc");
    }
  }
  ::mkfifo(claude.credentials().c_str(), 0600);  // never waited on, and not readable now
  EXPECT_EQ(read_access_token(clock).kind, Kind::Keep);
}

// Claude Code's files are read up to a size none of its own reaches; past it, the file is
// treated as unreadable (the value stays) instead of being read whole every few minutes.
TEST(Usage, FilesPastTheirBoundAreNotRead) {
  ClaudeDir claude;
  const std::uint64_t now = 1'760'000'000'000;
  auto clock = [&] { return now; };
  auto refused = [](const fs::path& file, const std::function<Kind()>& read) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(), Kind::Keep);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(file.string() + " is larger than"), std::string::npos) << said;
  };
  // Valid JSON padded with white space to exactly the bound is still read; one byte more is not.
  const std::string token = R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1760000000001}})";
  put(claude.credentials(), token + std::string(kMaxCredentialsFileBytes - token.size(), ' '));
  EXPECT_EQ(read_access_token(clock).kind, Kind::Value);
  std::ofstream(claude.credentials(), std::ios::binary | std::ios::app) << ' ';
  refused(claude.credentials(), [&] { return read_access_token(clock).kind; });
  // The account file: refused by its size alone, before a byte of it is read.
  put(claude.account(), R"({"oauthAccount":{"planDisplayName":"Pro"}})");
  EXPECT_EQ(read_plan().kind, Kind::Value);
  fs::resize_file(claude.account(), kMaxAccountFileBytes + 1);
  refused(claude.account(), [] { return read_plan().kind; });
}

TEST(Usage, ReplyWindows) {
  auto parse = [](const char* text) { return parse_usage_limit(*json::read(text)); };
  auto null = parse("null");
  ASSERT_TRUE(null);  // a known shape: no limit
  EXPECT_FALSE(*null);
  EXPECT_EQ(parse(R"({"utilization":42,"resets_at":"2026-12-13T20:00:00+00:00"})"),
            (UsageLimit{42, "2026-12-13T20:00:00+00:00"}));
  EXPECT_EQ(parse(R"({"utilization":130.5})"), (UsageLimit{100, std::nullopt}));
  EXPECT_EQ(parse(R"({"utilization":-3,"resets_at":null})"), (UsageLimit{0, std::nullopt}));
  for (const char* unknown : {R"("x")", "3", "true", "[]", R"({"utilization":"50"})", "{}",
                              R"({"utilization":5,"resets_at":17})"})
    EXPECT_FALSE(parse(unknown)) << unknown;
  EXPECT_EQ(write_usage_limit_json(UsageLimit{42, std::nullopt}), R"({"used":42.0,"resetsAt":null})");
  EXPECT_EQ(write_usage_limit_json(std::nullopt), "null");
  EXPECT_EQ(write_usage_json(Usage{"Claude Max", UsageLimit{100, "r"}, std::nullopt}),
            R"({"plan":"Claude Max","fiveHour":{"used":100.0,"resetsAt":"r"},"sevenDay":null})");
}

// The usage endpoint: answers what `answer` holds at the time of the request.
struct FakeUsageService {
  std::mutex lock;
  TestAnswer answer;
  TestHttpsServer server{[this](const SeenRequest&) {
    std::lock_guard guard(lock);
    return answer;
  }};
  UsageEndpoint endpoint{server.url("/api/oauth/usage"), 10'000};
  void set(TestAnswer a) {
    std::lock_guard guard(lock);
    answer = std::move(a);
  }
};

const char* kToken = "sk-ant-oat01-SECRET-TOKEN";

struct UsageFixture : testing::Test {
  testing_desktop::Fixture f;
  ClaudeDir claude;
  FakeUsageService service;
  SharedState& shared = *f.shared;
  UsageFixture() {
    put(claude.account(), R"({"oauthAccount":{"planDisplayName":"Max"}})");
    claude.token(kToken, now_ms() + 3'600'000);
  }
  // Refreshes once; the "usage" events it sent and what it wrote to standard error.
  std::pair<std::vector<std::string>, std::string> refresh() {
    testing::internal::CaptureStderr();
    refresh_usage(shared, service.endpoint);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> events;
    for (auto& e : platform::take_emitted(shared.app)) {
      EXPECT_EQ(e.event, "usage");
      EXPECT_EQ(e.label, "");  // every window
      events.push_back(e.payload);
    }
    EXPECT_EQ(err.find(kToken), std::string::npos);
    return {events, err};
  }
  Usage stored() { return read_part(shared.usage); }
};

const char* kBoth =
    R"({"five_hour":{"utilization":12,"resets_at":"2026-12-13T22:00:00.000+00:00"},)"
    R"("seven_day":{"utilization":40.5,"resets_at":null},"seven_day_opus":null,"extra":1})";

TEST_F(UsageFixture, FreshLimitsAndEventsOnlyOnChange) {
  service.set({200, {}, kBoth});
  auto [events, err] = refresh();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            R"({"plan":"Claude Max","fiveHour":{"used":12.0,"resetsAt":"2026-12-13T22:00:00.000+00:00"},)"
            R"("sevenDay":{"used":40.5,"resetsAt":null}})");
  EXPECT_EQ(err, "");
  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/oauth/usage");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("user-agent"), "Quellstow/0.5.0");

  EXPECT_TRUE(refresh().first.empty());  // the same figures again: no event

  service.set({200, {}, R"({"five_hour":null,"seven_day":{"utilization":41}})"});
  auto [changed, _] = refresh();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(stored(), (Usage{"Claude Max", std::nullopt, UsageLimit{41, std::nullopt}}));
}

TEST_F(UsageFixture, FailuresKeepTheLimits) {
  service.set({200, {}, kBoth});
  refresh();
  Usage before = stored();
  ASSERT_TRUE(before.fiveHour);
  struct Case {
    TestAnswer answer;
    const char* line;
  };
  const Case cases[] = {
      {{204, {}, ""}, "Couldn't get Claude's usage: it answered 204 No Content\n"},
      {{401, {}, R"({"error":"token expired"})"}, "Couldn't get Claude's usage: it answered 401 Unauthorized\n"},
      {{599, {}, ""}, "Couldn't get Claude's usage: it answered 599 <unknown status code>\n"},
      {{200, {}, "<html>busy</html>"}, "Claude's usage came back in an unknown shape\n"},
      {{200, {}, R"({"seven_day":{"utilization":3}})"}, "Claude's usage came back in an unknown shape\n"},
      {{200, {}, R"({"five_hour":null})"}, "Claude's usage came back in an unknown shape\n"},
      {{200, {}, R"({"five_hour":{"utilization":"3"},"seven_day":null})"},
       "Claude's usage came back in an unknown shape\n"},
      {{200, {}, R"([1])"}, "Claude's usage came back in an unknown shape\n"},
  };
  for (const auto& c : cases) {
    service.set(c.answer);
    auto [events, err] = refresh();
    EXPECT_TRUE(events.empty()) << c.line;
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(stored(), before) << c.line;
  }
  // A reply slower than the limit: the client's own words, one line.
  service.set({200, {}, kBoth, 5s});
  service.endpoint.timeout_ms = 200;
  auto [events, err] = refresh();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(err.starts_with("Couldn't get Claude's usage: ")) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1);
  EXPECT_EQ(stored(), before);
}

TEST_F(UsageFixture, CredentialsAndSettingDecideTheLimits) {
  service.set({200, {}, kBoth});
  refresh();
  Usage fresh = stored();
  std::size_t requests = service.server.requests().size();

  // Half-written credentials: the limits stay, nothing is asked.
  put(claude.credentials(), R"({"claudeAiOauth":{"accessToken":")");
  EXPECT_TRUE(refresh().first.empty());
  EXPECT_EQ(stored(), fresh);

  // An expired token clears them without a request.
  claude.token(kToken, now_ms() - 1);
  auto [cleared, err] = refresh();
  EXPECT_EQ(cleared, std::vector<std::string>{R"({"plan":"Claude Max","fiveHour":null,"sevenDay":null})"});
  EXPECT_EQ(err, "");

  claude.token(kToken, now_ms() + 3'600'000);
  refresh();
  EXPECT_EQ(stored(), fresh);

  // No credentials file: cleared.
  fs::remove(claude.credentials());
  EXPECT_EQ(refresh().first.size(), 1u);
  EXPECT_FALSE(stored().fiveHour);

  // check_usage off: the plan is still read and sent, the credentials never.
  claude.token(kToken, now_ms() + 3'600'000);
  refresh();
  {
    std::lock_guard guard(shared.config.lock);
    shared.config.value.check_usage = false;
  }
  std::size_t asked = service.server.requests().size();
  put(claude.account(), R"({"oauthAccount":{"organizationType":"claude_pro"}})");
  auto [off, _] = refresh();
  EXPECT_EQ(off, std::vector<std::string>{R"({"plan":"Claude Pro","fiveHour":null,"sevenDay":null})"});
  EXPECT_EQ(service.server.requests().size(), asked);
  EXPECT_GT(asked, requests);
}

TEST_F(UsageFixture, FirstRefreshSendsOnlyWhatIsKnown) {
  fs::remove(claude.account());
  fs::remove(claude.credentials());
  EXPECT_TRUE(refresh().first.empty());  // nothing known: the record stays as it started
  EXPECT_EQ(stored(), Usage{});
}

TEST_F(UsageFixture, AnOlderRefreshFinishingLateStoresNothing) {
  // The first request is answered late with older figures; a refresh started after it gets
  // newer figures at once.
  std::atomic<int> count{0};
  TestHttpsServer server([&](const SeenRequest&) {
    if (count++ == 0)
      return TestAnswer{200, {}, R"({"five_hour":{"utilization":10},"seven_day":null})", 600ms};
    return TestAnswer{200, {}, R"({"five_hour":{"utilization":20},"seven_day":null})"};
  });
  UsageEndpoint endpoint{server.url("/api/oauth/usage"), 10'000};
  std::thread older([&] { refresh_usage(shared, endpoint); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  refresh_usage(shared, endpoint);
  older.join();
  EXPECT_EQ(stored().fiveHour, (UsageLimit{20, std::nullopt}));
  auto events = platform::take_emitted(shared.app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find("20.0"), std::string::npos);
}

}  // namespace
