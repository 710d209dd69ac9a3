/*
 * Tests the answer-key code against a fake registrar that records each grab and release and
 * refuses the ids listed in held_elsewhere, while a recording app captures every emitted page
 * event. Each test builds a Keys fixture, queues asks, and checks the returned key lists, the
 * registrar calls, the events and answer_keys_problem. The last test scripts a null desktop with
 * no display to check how the key thread fails to start.
 */
#include "companions/keys.h"

#include <gtest/gtest.h>

#include "state/state.h"
#include "platform/null/recording.h"
#include "platform/null/script.h"
#include "tests/support/support.h"

namespace {

// Builds an Ask with only the tool and the parsed input set; the other fields keep their defaults.
Ask ask(const std::string& tool, const std::string& input) {
  Ask a;
  a.view.tool = tool;
  a.view.input = json::read(input).value();
  return a;
}

struct Keys {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::vector<std::string> calls;  // "grab 0", "release 1"
  std::vector<int> held_elsewhere;
  // Every attempt is recorded, failed ones included, and an id in held_elsewhere makes the grab
  // fail.
  KeyRegistrar registrar{
      [this](const AnswerKey& k) {
        calls.push_back("grab " + std::to_string(k.id));
        return std::find(held_elsewhere.begin(), held_elsewhere.end(), k.id) == held_elsewhere.end();
      },
      [this](const AnswerKey& k) { calls.push_back("release " + std::to_string(k.id)); }};
  Keys() {
    shared->app = platform::make_recording_app();
    // Broadcasts are wired to emit a "state" event, so broadcast_state shows up in events().
    shared->calls.broadcast = [app = shared->app] { (void)platform::emit(app, "", "state", "{}"); };
    // Answer keys start enabled, so choose_answer_keys can return something once an ask waits.
    shared->config.value.answer_keys = true;
  }
  void hold(Ask a) { shared->asks.value.push_back(std::move(a)); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // take_emitted drains the recording, so each call sees only what was emitted since the
    // previous call; state payloads are dropped and only the name is kept.
    for (auto& e : platform::take_emitted(shared->app))
      out.push_back(e.event == "state" ? e.event : e.event + " " + e.payload);
    return out;
  }
};

// The `keys` event as the recording shows it.
std::string keys(const std::string& held, const std::string& taken = "") {
  // keys(R"("allow")") gives keys {"held":["allow"],"taken":[]}.
  return R"(keys {"held":[)" + held + R"(],"taken":[)" + taken + "]}";
}

}  // namespace

TEST(AnswerKeys, TableMatchesTheKeys) {
  ASSERT_EQ(kAnswerKeys.size(), 11u);
  for (std::size_t i = 0; i < kAnswerKeys.size(); ++i) EXPECT_EQ(kAnswerKeys[i].id, static_cast<int>(i));
  EXPECT_STREQ(kAnswerKeys[0].payload, "allow");
  EXPECT_EQ(kAnswerKeys[0].key, 'Y');
  EXPECT_STREQ(kAnswerKeys[1].payload, "deny");
  EXPECT_EQ(kAnswerKeys[1].key, 'N');
  EXPECT_STREQ(kAnswerKeys[10].payload, "9");
  EXPECT_EQ(kAnswerKeys[10].key, '9');
}

TEST(AnswerKeys, ChoosesTheKeysThatFitTheFirstAsk) {
  std::string twelve = "[";
  // Twelve options check the cap of nine digit keys.
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + "{\"label\":\"o\"}";
  twelve += "]";
  struct Case {
    const char* name;
    std::string tool, input;
    std::vector<int> wanted;
  } cases[] = {
      {"a command", "Bash", R"({"command":"ls"})", {0, 1}},
      {"a plan", "ExitPlanMode", R"({"plan":"p"})", {0}},
      {"three options", "AskUserQuestion",
       R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":"b"},{"label":"c"}]}]})",
       {2, 3, 4}},
      {"twelve options", "AskUserQuestion",
       R"({"questions":[{"question":"q","options":)" + twelve + "}]}",
       {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"multiSelect false", "AskUserQuestion",
       R"({"questions":[{"multiSelect":false,"options":[{"label":"a"}]}]})", {2}},
      {"multiSelect not a bool", "AskUserQuestion",
       R"({"questions":[{"multiSelect":"true","options":[{"label":"a"}]}]})", {2}},
      {"multi-select", "AskUserQuestion",
       R"({"questions":[{"multiSelect":true,"options":[{"label":"a"}]}]})", {}},
      {"two questions", "AskUserQuestion",
       R"({"questions":[{"options":[{"label":"a"}]},{"options":[{"label":"b"}]}]})", {}},
      {"no options", "AskUserQuestion", R"({"questions":[{"options":[]}]})", {}},
      {"options not a list", "AskUserQuestion", R"({"questions":[{"options":{"a":1}}]})", {}},
      {"question not an object", "AskUserQuestion", R"({"questions":[3]})", {}},
      {"no questions", "AskUserQuestion", R"({})", {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so no ask or config leaks from one case to the next.
    Keys k;
    k.hold(ask(c.tool, c.input));
    k.hold(ask("ExitPlanMode", "{}"));  // only the first ask counts
    EXPECT_EQ(choose_answer_keys(*k.shared), c.wanted) << c.name;
  }

  Keys k;
  // The same fixture walks through the three empty cases: no ask, then privacy, then answer keys
  // turned off.
  EXPECT_TRUE(choose_answer_keys(*k.shared).empty()) << "no ask";
  k.hold(ask("Bash", "{}"));
  k.shared->config.value.privacy = true;
  EXPECT_TRUE(choose_answer_keys(*k.shared).empty()) << "privacy";
  k.shared->config.value.privacy = false;
  k.shared->config.value.answer_keys = false;
  EXPECT_TRUE(choose_answer_keys(*k.shared).empty()) << "answer keys off";
}

TEST(AnswerKeys, RegistersFollowTheFirstAsk) {
  Keys k;
  // Nothing wanted, nothing held: nothing happens at all.
  EXPECT_TRUE(register_answer_keys(*k.shared, k.registrar, {}).empty());
  EXPECT_TRUE(k.calls.empty());
  EXPECT_TRUE(k.events().empty());

  // A command: Y and N, the problem cleared, state, then keys true.
  k.shared->answer_keys_problem.value = "Another app has Ctrl+Alt+Y";
  k.hold(ask("Bash", "{}"));
  // The stale problem set above must be cleared, because every grab succeeds.
  auto held = register_answer_keys(*k.shared, k.registrar, {});
  EXPECT_EQ(held, (std::vector<int>{0, 1}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"grab 0", "grab 1"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", keys(R"("allow","deny")")}));
  EXPECT_FALSE(k.shared->answer_keys_problem.value);

  // Woken again with the same ask: nothing.
  k.calls.clear();
  // `held` equals the wanted list, so the early return is taken.
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_TRUE(k.calls.empty());
  EXPECT_TRUE(k.events().empty());

  // A plan becomes first: N goes, Y stays without a new grab.
  k.shared->asks.value.clear();
  k.hold(ask("ExitPlanMode", "{}"));
  // Y is kept from the previous list, so only N's release is called.
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_EQ(held, (std::vector<int>{0}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"release 1"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", keys(R"("allow")")}));

  // Privacy on: everything goes, keys false, no state and the problem text stays.
  k.calls.clear();
  k.shared->answer_keys_problem.value = "Another app has Ctrl+Alt+N";
  k.shared->config.value.privacy = true;
  // Nothing is wanted, so Y is released, keys goes out with an empty held list, and no state is
  // broadcast.
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(k.calls, (std::vector<std::string>{"release 0"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{keys("")}));
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+N");
}

TEST(AnswerKeys, KeysHeldElsewhereAreNamedAndTriedAgain) {
  Keys k;
  k.held_elsewhere = {0, 1};
  k.hold(ask("Bash", "{}"));
  // Both grabs fail, so the returned list is empty and both payloads are listed as taken.
  auto held = register_answer_keys(*k.shared, k.registrar, {});
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+Y, Ctrl+Alt+N");
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", keys("", R"("allow","deny")")}));

  // The other app lets N go; the next wake-up tries both again and gets N.
  k.held_elsewhere = {0};
  k.calls.clear();
  // The empty registered list differs from the wanted {0, 1}, so both keys are tried again, Y
  // included.
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_EQ(held, (std::vector<int>{1}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"grab 0", "grab 1"}));
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+Y");
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", keys(R"("deny")", R"("allow")")}));
}

TEST(AnswerKeys, WhatTheKeyThreadDoesWithAWait) {
  struct Case {
    const char* name;
    std::vector<int> registered;
    // The first list is the presses and the second the lost grabs, as the cases below show.
    platform::KeyWait got;
    std::vector<int> held_elsewhere;
    std::vector<int> after;
    std::vector<std::string> events;
    std::optional<std::string> problem;
  } cases[] = {
      {"quick presses, each its own hotkey", {0, 1}, {{0, 0, 1}, {}, false, false}, {}, {0, 1},
       {R"(hotkey "allow")", R"(hotkey "allow")", R"(hotkey "deny")"}, std::nullopt},
      {"a press of no key", {0, 1}, {{11, -1}, {}, false, false}, {}, {0, 1}, {}, std::nullopt},
      // The keyboard map changed and Y now sits where another app has a grab.
      {"a lost grab still held elsewhere", {0, 1}, {{}, {0}, false, false}, {0}, {1},
       {"state", keys(R"("deny")", R"("allow")")}, "Another app has Ctrl+Alt+Y"},
      {"a lost grab that can be had again", {0, 1}, {{}, {0}, false, false}, {}, {1, 0},
       {"state", keys(R"("deny","allow")")}, std::nullopt},
      {"woken with nothing changed", {0, 1}, {{}, {}, true, false}, {}, {0, 1}, {}, std::nullopt},
  };
  // Each case queues a Bash ask, so the wanted keys are always {0, 1}.
  for (auto& c : cases) {
    Keys k;
    k.hold(ask("Bash", "{}"));
    k.held_elsewhere = c.held_elsewhere;
    // In the lost-grab case that succeeds, the result is {1, 0}: N stays where it was and the
    // regrabbed Y is appended.
    EXPECT_EQ(take_key_wait(*k.shared, k.registrar, c.registered, c.got), c.after) << c.name;
    EXPECT_EQ(k.events(), c.events) << c.name;
    EXPECT_EQ(k.shared->answer_keys_problem.value, c.problem) << c.name;
  }
}

TEST(AnswerKeys, AThreadThatCantStartSaysSo) {
  Keys k;
  platform::null::FreshDesktop fresh;
  // With no display, opening the key grabs fails and the loop reports why.
  platform::null::script([](platform::null::Desktop& d) { d.display = false; });
  run_hotkey_loop(k.shared);  // returns: no X display to grab keys on
  ASSERT_TRUE(k.shared->answer_keys_problem.value);
  EXPECT_TRUE(k.shared->answer_keys_problem.value->starts_with("Answer keys aren't available: "))
      << *k.shared->answer_keys_problem.value;
  // Exactly one state event, from the failure report; no keys event is sent.
  EXPECT_EQ(k.events(), std::vector<std::string>{"state"});
}
