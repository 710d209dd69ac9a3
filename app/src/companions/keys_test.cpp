#include "companions/keys.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "platform/null/recording.h"

namespace {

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
  KeyRegistrar registrar{
      [this](const AnswerKey& k) {
        calls.push_back("grab " + std::to_string(k.id));
        return std::find(held_elsewhere.begin(), held_elsewhere.end(), k.id) == held_elsewhere.end();
      },
      [this](const AnswerKey& k) { calls.push_back("release " + std::to_string(k.id)); }};
  Keys() {
    shared->app = platform::make_recording_app();
    shared->calls.broadcast = [app = shared->app] { (void)platform::emit(app, "", "state", "{}"); };
    shared->config.value.answer_keys = true;
  }
  void hold(Ask a) { shared->asks.value.push_back(std::move(a)); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(shared->app))
      out.push_back(e.event == "keys" ? "keys " + e.payload : e.event);
    return out;
  }
};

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
    Keys k;
    k.hold(ask(c.tool, c.input));
    k.hold(ask("ExitPlanMode", "{}"));  // only the first ask counts
    EXPECT_EQ(choose_answer_keys(*k.shared), c.wanted) << c.name;
  }

  Keys k;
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
  auto held = register_answer_keys(*k.shared, k.registrar, {});
  EXPECT_EQ(held, (std::vector<int>{0, 1}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"grab 0", "grab 1"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", "keys true"}));
  EXPECT_FALSE(k.shared->answer_keys_problem.value);

  // Woken again with the same ask: nothing.
  k.calls.clear();
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_TRUE(k.calls.empty());
  EXPECT_TRUE(k.events().empty());

  // A plan becomes first: N goes, Y stays without a new grab.
  k.shared->asks.value.clear();
  k.hold(ask("ExitPlanMode", "{}"));
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_EQ(held, (std::vector<int>{0}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"release 1"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", "keys true"}));

  // Privacy on: everything goes, keys false, no state and the problem text stays.
  k.calls.clear();
  k.shared->answer_keys_problem.value = "Another app has Ctrl+Alt+N";
  k.shared->config.value.privacy = true;
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(k.calls, (std::vector<std::string>{"release 0"}));
  EXPECT_EQ(k.events(), (std::vector<std::string>{"keys false"}));
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+N");
}

TEST(AnswerKeys, KeysHeldElsewhereAreNamedAndTriedAgain) {
  Keys k;
  k.held_elsewhere = {0, 1};
  k.hold(ask("Bash", "{}"));
  auto held = register_answer_keys(*k.shared, k.registrar, {});
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+Y, Ctrl+Alt+N");
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", "keys false"}));

  // The other app lets N go; the next wake-up tries both again and gets N.
  k.held_elsewhere = {0};
  k.calls.clear();
  held = register_answer_keys(*k.shared, k.registrar, held);
  EXPECT_EQ(held, (std::vector<int>{1}));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"grab 0", "grab 1"}));
  EXPECT_EQ(k.shared->answer_keys_problem.value, "Another app has Ctrl+Alt+Y");
  EXPECT_EQ(k.events(), (std::vector<std::string>{"state", "keys true"}));
}
