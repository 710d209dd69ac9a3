/*
 * Unit tests for the ask flow: decide's decision bodies and refusals, nonce lookup, looks at
 * watched commands, the sharing of running commands among held and allowed asks, releases driven
 * by hook events, and hold_ask's filtering. Each held request comes from a Sink whose callback
 * appends its reply to a shared vector, so a test can read what a request was answered with after
 * its ask is gone. Most cases are tables run in a loop, with SCOPED_TRACE naming the failing one.
 */
#include "bridge/asks.h"
#include "bridge/server.h"
#include "bridge/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/sign.h"
#include "state/state.h"
#include "platform/null/recording.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Every request a Sink makes shares one reply vector, which each callback keeps alive by holding a
// copy of the shared_ptr.
struct Sink {
  std::shared_ptr<std::vector<HttpReply>> replies = std::make_shared<std::vector<HttpReply>>();
  std::shared_ptr<HeldRequest> request() {
    auto r = replies;
    return std::make_shared<HeldRequest>([r](HttpReply reply) { r->push_back(std::move(reply)); });
  }
};

// Builds an ask with no agent, watch or order; tests set those fields afterwards.
Ask make_ask(Sink& sink, std::string nonce, std::string session, std::string tool,
             json::Value input, json::Value suggestions = json::Value::array()) {
  return Ask{sink.request(),
             AskView{std::move(nonce), std::move(session), std::move(tool), std::move(input),
                     std::move(suggestions)}};
}

// Dereferences the read result, so it is only for valid JSON written in the test.
json::Value parse(std::string_view text) { return *json::read(text); }

// The first header with the name, or empty when there is none.
std::string header(const HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// One decide call: JSON texts for input, suggestions and detail, and either the decision expected
// inside the reply body or the error expected.
struct DecisionCase {
  std::string tool;
  std::string input;
  std::string suggestions;
  std::string choice;
  std::string detail;  // JSON; "null" when the page sent none
  std::string decision;  // the decision object, or "" when refused
  std::string error;
};

TEST(Decide, AnswersEachChoiceWithTheSignedDecision) {
  const std::string plan = R"({"plan":"# Plan\n1. do it"})";
  const std::string questions =
      R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
  const std::string rules = R"([{"type":"addRules","rules":[{"toolName":"Bash"}]}])";
  // Each accepted pairing of tool and choice comes first, then the refused ones; a refused case
  // checks that nothing was answered and both asks remain.
  const std::vector<DecisionCase> cases = {
      {"Bash", R"({"command":"ls"})", "[]", "deny", R"("why")",
       R"({"behavior":"deny","message":"The user denied this from Quellstow.","interrupt":true})", ""},
      {"ExitPlanMode", plan, "[]", "deny", "null",
       R"({"behavior":"deny","message":"The user denied this from Quellstow.","interrupt":true})", ""},
      {"AskUserQuestion", questions, "[]", "deny", "null",
       R"({"behavior":"deny","message":"The user denied this from Quellstow.","interrupt":true})", ""},
      {"Bash", R"({"command":"ls"})", rules, "allow", "null", R"({"behavior":"allow"})", ""},
      {"ExitPlanMode", plan, "[]", "allow", "null",
       R"({"behavior":"allow","updatedInput":{"plan":"# Plan\n1. do it"}})", ""},
      {"ExitPlanMode", plan, "[]", "always", "null",
       R"({"behavior":"allow","updatedInput":{"plan":"# Plan\n1. do it"},"updatedPermissions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]})",
       ""},
      {"Bash", R"({"command":"ls"})", rules, "always", "null",
       R"({"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]})",
       ""},
      {"AskUserQuestion", questions, "[]", "answer", R"({"Which?":"A, B"})",
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"answers":{"Which?":"A, B"}}})",
       ""},
      {"AskUserQuestion", questions, "[]", "answer", "null",
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"answers":null}})",
       ""},
      {"ExitPlanMode", plan, "[]", "feedback", R"("  \n Use the other file,\nplease. \t\u3000")",
       R"({"behavior":"deny","message":"The user reviewed this plan in Quellstow, a desktop app that shows their Claude Code sessions, and typed this feedback: Use the other file,\nplease."})",
       ""},
      // Choices that don't fit the ask.
      {"AskUserQuestion", questions, "[]", "allow", "null", "", "Can't allow a AskUserQuestion request"},
      {"Bash", R"({"command":"ls"})", "[]", "answer", "null", "", "Can't answer a Bash request"},
      {"AskUserQuestion", questions, rules, "always", "null", "", "Can't always a AskUserQuestion request"},
      {"Bash", R"({"command":"ls"})", "[]", "always", "null", "", "Can't always a Bash request"},
      {"Bash", R"({"command":"ls"})", "null", "always", "null", "", "Can't always a Bash request"},
      {"Bash", R"({"command":"ls"})", "[]", "feedback", R"("no")", "", "Can't feedback a Bash request"},
      {"ExitPlanMode", plan, "[]", "feedback", R"(" \n\t ")", "", "Can't feedback a ExitPlanMode request"},
      {"ExitPlanMode", plan, "[]", "feedback", "5", "", "Can't feedback a ExitPlanMode request"},
      {"Bash", R"({"command":"ls"})", "[]", "Allow", "null", "", "Can't Allow a Bash request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.choice + " " + c.detail);
    Sink sink;
    std::vector<Ask> asks;
    // A different ask is placed first so that finding the right one by nonce is tested.
    asks.push_back(make_ask(sink, "other-nonce-00000", "s0", "Bash", parse("{}")));
    asks.push_back(make_ask(sink, "nonce-0123456789", "s1", c.tool, parse(c.input),
                            parse(c.suggestions)));
    auto result = decide(asks, kToken, "nonce-0123456789", c.choice, parse(c.detail));
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(asks.size(), 2u);
      EXPECT_TRUE(sink.replies->empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    // Only the decided ask leaves; the other stays.
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].view.nonce, "other-nonce-00000");
    ASSERT_EQ(sink.replies->size(), 1u);
    const HttpReply& reply = sink.replies->front();
    EXPECT_EQ(reply.status, 200u);
    // The whole body is compared as text, so member order and compact writing are checked too.
    std::string body = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":)" +
                       c.decision + "}}";
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
    // The MAC is recomputed over the same token, label, nonce and body that decide uses.
    EXPECT_EQ(header(reply, "X-Quellstow-Mac"),
              mac_hex(compute_mac(kToken, kReplyLabel, "nonce-0123456789", body)));
  }
}

// Two asks share a nonce: each decision takes the first one left, and a third finds none.
TEST(Decide, UnknownRepeatedAndDuplicateNonces) {
  Sink first, second;
  std::vector<Ask> asks;
  asks.push_back(make_ask(first, "same-nonce-000000", "s1", "Bash", parse("{}")));
  asks.push_back(make_ask(second, "same-nonce-000000", "s1", "Read", parse("{}")));

  auto missing = decide(asks, kToken, "nobody-000000000", "allow", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Claude isn't waiting for this any more");

  // allow reaches only the first ask with the nonce.
  ASSERT_TRUE(decide(asks, kToken, "same-nonce-000000", "allow", nullptr));
  EXPECT_EQ(first.replies->size(), 1u);  // the first ask with the nonce
  EXPECT_TRUE(second.replies->empty());
  // The deny now finds the second ask, the Read one.
  ASSERT_TRUE(decide(asks, kToken, "same-nonce-000000", "deny", nullptr));
  // Both are gone, so the nonce is unknown.
  auto again = decide(asks, kToken, "same-nonce-000000", "deny", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Claude isn't waiting for this any more");
}

// The /proc look at a watched command is made with the asks lock released; the answer then
// uses it only while it still tells about the ask being answered.
TEST(Decide, ALookAtTheCommandCountsOnlyForTheAskItSaw) {
  auto shared = std::make_shared<SharedState>();
  shared->app = platform::make_recording_app();
  Sink sink;
  auto& asks = shared->asks.value;
  // A Claude Code process that isn't there: its command is never seen started.
  const ToolWatch watch{{0x7ffffff0, 1, "claude", 1}, 1, "ls"};
  asks.push_back(make_ask(sink, "watched-00000000", "s1", "Bash", parse(R"({"command":"ls"})")));
  asks.back().watch = watch;
  asks.push_back(make_ask(sink, "plain-0000000000", "s2", "Bash", parse(R"({"command":"ls"})")));

  // The look finds the watched ask, records its watch and sees no running command.
  CommandLook look = look_at_command(*shared, "watched-00000000");
  EXPECT_EQ(look.request, asks[0].request);
  EXPECT_TRUE(look.watched);
  EXPECT_TRUE(look.running.empty());
  EXPECT_TRUE(look_is_current(asks, "watched-00000000", look));
  // An unwatched ask gives a look with watched false, which is still current.
  CommandLook plain = look_at_command(*shared, "plain-0000000000");
  EXPECT_FALSE(plain.watched);
  EXPECT_TRUE(look_is_current(asks, "plain-0000000000", plain));
  // An unknown nonce gives an empty look, current while the nonce stays unknown.
  CommandLook none = look_at_command(*shared, "nobody-000000000");
  EXPECT_FALSE(none.request);
  EXPECT_TRUE(look_is_current(asks, "nobody-000000000", none));

  // A watch given after the look, or another ask under the nonce by now: look again.
  asks[1].watch = watch;
  // The plain ask gained a watch after its look, so the look no longer fits.
  EXPECT_FALSE(look_is_current(asks, "plain-0000000000", plain));
  asks.push_back(make_ask(sink, "nobody-000000000", "s3", "Bash", parse("{}")));
  // An ask now has the nonce that was unknown at the look.
  EXPECT_FALSE(look_is_current(asks, "nobody-000000000", none));
  Sink other;
  // Swapping in another request makes the same nonce a different ask to look_is_current; the
  // original is put back below.
  std::shared_ptr<HeldRequest> first = std::exchange(asks[0].request, other.request());
  EXPECT_FALSE(look_is_current(asks, "watched-00000000", look));
  asks[0].request = first;

  // Seen started: the ask goes with an empty answer and the decision is refused.
  auto started = decide(asks, kToken, "watched-00000000", "deny", nullptr, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "It was allowed in the terminal and is running already");
  ASSERT_EQ(sink.replies->size(), 1u);
  // The released ask got an empty 204 reply.
  EXPECT_EQ(sink.replies->back().status, 204);
  // Only the watched ask left; the plain ask and the newest one stay.
  EXPECT_EQ(asks.size(), 2u);
  // An ask without a watch has no command to see started: the decision is sent.
  asks[0].watch.reset();
  ASSERT_TRUE(decide(asks, kToken, "plain-0000000000", "deny", nullptr, true));
  // A 200 means a real decision was sent, not the empty release.
  EXPECT_EQ(sink.replies->back().status, 200);
}

// One running command releases one ask: the oldest held ask of that Claude Code process and
// command whose hook started no later than it; a second identical ask waits for a second run.
// A run that the island allowed (a click or an answer key: both are the page's decide) is the
// allowed ask's own and releases no other.
TEST(ClaimStartedCommands, OneRunningCommandTakesOneAsk) {
  using platform::ProcessStat;
  // The CLI process whose command is watched; other_cli differs in pid and start time.
  const ProcessStat cli{40, 30, "claude", 10};
  const ProcessStat other_cli{41, 30, "claude", 11};
  // A watch of cli from hook time since, unless another process with a non-zero pid is given.
  auto watch = [&](std::uint64_t since, std::string command = "npm test", ProcessStat of = {}) {
    return ToolWatch{of.pid ? of : cli, since, std::move(command)};
  };
  // A run of the command, told apart by pid and start time; the other fields are the same for
  // every run.
  auto run = [](int pid, std::uint64_t started) { return ProcessStat{pid, 40, "bash", started}; };
  // An ask as held: nonce, agent id and watch.
  struct Held {
    std::string nonce;
    std::optional<std::string> agent;
    ToolWatch watch;
  };
  struct Decision {
    std::string nonce;  // none: no decision in this pass
    std::string choice;
  };
  // One ticker pass: an optional decision first, then claim_started_commands on what the pass saw.
  struct Pass {
    std::vector<ProcessStat> running;   // what a look saw, oldest first
    std::vector<std::string> released;  // the asks that took one, by nonce
    Decision decision = {};             // made on the island first, with this pass's look
  };
  struct Case {
    std::string name;
    std::vector<Held> asks;  // in the order they were held
    std::vector<Pass> passes;
  };
  // Worked example, the first case: main (since 100) and sub (since 110). Pass one sees pid 90
  // started at 200; main, held first, takes it. Pass two sees the same run, now claimed, so
  // nothing goes. Pass three adds pid 91 at 300, which sub takes.
  const std::vector<Case> cases = {
      {"main agent and subagent",
       {{"main", std::nullopt, watch(100)}, {"sub", "agent-1", watch(110)}},
       {{{run(90, 200)}, {"main"}}, {{run(90, 200)}, {}}, {{run(90, 200), run(91, 300)}, {"sub"}}}},
      {"two subagents, one run: the first asked takes it",
       {{"a1", "agent-1", watch(120)}, {"a2", "agent-2", watch(100)}},
       {{{run(90, 200)}, {"a1"}}, {{run(90, 200)}, {}}}},
      {"two subagents, two runs at once",
       {{"a1", "agent-1", watch(100)}, {"a2", "agent-2", watch(110)}},
       {{{run(90, 200), run(91, 200)}, {"a1", "a2"}}}},
      {"the same command twice in a row, both asked before the first runs",
       {{"first", std::nullopt, watch(100)}, {"second", std::nullopt, watch(101)}},
       {{{run(90, 200)}, {"first"}}, {{run(90, 200)}, {}}, {{run(91, 400)}, {"second"}}}},
      {"the same command asked again while its first run still runs",
       {{"again", std::nullopt, watch(300)}},
       {{{run(90, 200)}, {}}, {{run(90, 200), run(91, 400)}, {"again"}}}},
      {"a run older than every hook, or of another command or process, takes nothing",
       {{"late", std::nullopt, watch(500)}, {"ls", std::nullopt, watch(100, "ls")},
        {"elsewhere", std::nullopt, watch(100, "npm test", other_cli)}},
       {{{run(90, 200), run(91, 499)}, {}}}},
      {"main agent and subagent, the subagent allowed on the island: its run is its own",
       {{"main", std::nullopt, watch(100)}, {"sub", "agent-1", watch(110)}},
       {{{}, {}, {"sub", "allow"}},
        {{run(90, 200)}, {}},
        {{run(90, 200)}, {}},
        {{run(90, 200), run(91, 300)}, {"main"}}}},
      {"main agent and subagent, the first card allowed by an answer key",
       {{"main", std::nullopt, watch(100)}, {"sub", "agent-1", watch(110)}},
       {{{}, {}, {"main", "allow"}},
        {{run(90, 200)}, {}},
        {{run(90, 200), run(91, 300)}, {"sub"}}}},
      {"two subagents, one allowed always while the other's terminal Yes already runs",
       {{"a1", "agent-1", watch(100)}, {"a2", "agent-2", watch(110)}},
       {{{run(90, 200)}, {"a1"}, {"a2", "always"}},
        {{run(90, 200), run(91, 300)}, {}}}},
      {"a card denied on the island is owed no run",
       {{"main", std::nullopt, watch(100)}, {"sub", "agent-1", watch(110)}},
       {{{}, {}, {"sub", "deny"}},
        {{run(90, 200)}, {"main"}}}},
  };
  // Suggestions are given so that always is accepted for these Bash asks.
  const json::Value rules = parse(R"([{"type":"addRules","rules":[{"toolName":"Bash"}]}])");
  // Trace of the always case: a2 is allowed while the look sees run 90, which a1, held first,
  // would take, so a2 is not started and joins claims.allowed with run 90 as seen before; the same
  // pass gives run 90 to a1. Next pass, run 91 at 300 goes to a2 as owed, so no held ask is
  // released.
  for (const auto& c : cases) {
    CommandClaims claims;
    Sink sink;
    std::vector<Ask> asks;
    for (const auto& h : c.asks) {
      asks.push_back(make_ask(sink, h.nonce, "s1", "Bash", parse(R"({"command":"npm test"})"), rules));
      asks.back().agentId = h.agent;
      asks.back().watch = h.watch;
    }
    for (std::size_t p = 0; p < c.passes.size(); ++p) {
      const auto& [running, expected, decision] = c.passes[p];
      // A pass's decision is made first, with a look that saw this pass's runs.
      if (!decision.nonce.empty()) {
        auto it = std::find_if(asks.begin(), asks.end(),
                               [&](const Ask& a) { return a.view.nonce == decision.nonce; });
        ASSERT_NE(it, asks.end()) << c.name;
        // The look is built directly, as look_at_command would return it for a watched ask.
        CommandLook look{it->request, true, running};
        EXPECT_TRUE(decide_with_look(asks, claims, kToken, decision.nonce, decision.choice, nullptr, look))
            << c.name << ", pass " << p;
        // A 200 shows the decision was sent, not a release for a started command.
        EXPECT_EQ(sink.replies->back().status, 200) << c.name;
      }
      std::vector<std::string> released;
      // Only the process and command of watch(0) are compared; each ask's own since decides which
      // runs it may take.
      for (const auto& [index, process] : claim_started_commands(asks, claims, watch(0), running))
        released.push_back(asks[index].view.nonce);
      EXPECT_EQ(released, expected) << c.name << ", pass " << p;
      // Released asks leave, as release_started_asks would answer and remove them.
      std::erase_if(asks, [&](const Ask& a) {
        return std::find(released.begin(), released.end(), a.view.nonce) != released.end();
      });
    }
  }

  // The island's decision looks the same way: a run the ticker gave to one ask doesn't stop
  // the decision of the other, and the decision's own take is kept from the ticker.
  Sink sink;
  // Trace: one run at 200 and two asks since 100. The newer ask's dry run loses that run to the
  // older one, so it gets false; the older ask takes and claims it.
  std::vector<Ask> asks;
  for (const char* nonce : {"older-0000000000", "newer-0000000000"}) {
    asks.push_back(make_ask(sink, nonce, "s1", "Bash", parse(R"({"command":"npm test"})")));
    asks.back().watch = watch(100);
  }
  CommandClaims claims;
  CommandLook look{asks[1].request, true, {run(90, 200)}};
  EXPECT_FALSE(take_started_command(asks, claims, "newer-0000000000", look));
  look.request = asks[0].request;
  EXPECT_TRUE(take_started_command(asks, claims, "older-0000000000", look));
  ASSERT_EQ(claims.claimed.size(), 1u);
  asks.erase(asks.begin());
  // With the older ask gone, its claimed run still counts as taken, both for a decision and for
  // the ticker.
  EXPECT_FALSE(take_started_command(asks, claims, "newer-0000000000", look));
  EXPECT_TRUE(claim_started_commands(asks, claims, watch(0), look.running).empty());

  // Nor does a run an allowed ask is owed: the decision of the other is sent.
  asks.push_back(make_ask(sink, "third-0000000000", "s1", "Bash", parse(R"({"command":"npm test"})")));
  asks.back().watch = watch(100);
  // newer is allowed with a look that saw no run, so it is owed the first run started after its
  // hook.
  look = CommandLook{asks[0].request, true, {}};
  ASSERT_TRUE(decide_with_look(asks, claims, kToken, "newer-0000000000", "allow", nullptr, look));
  ASSERT_EQ(claims.allowed.size(), 1u);
  // The look now belongs to third (asks[0] once newer left). Run 90 is claimed, so newer's owed
  // take is run 91 at 300 and third is left with no run: its decision goes out as a 200.
  look = CommandLook{asks[0].request, true, {run(90, 200), run(91, 300)}};
  ASSERT_TRUE(decide_with_look(asks, claims, kToken, "third-0000000000", "allow", nullptr, look));
  EXPECT_EQ(sink.replies->back().status, 200);
}

// An allowed ask waits for its run only while it can come: the event that would have released
// it as a held ask (its tool call's end here) or its Claude Code process's end lets it go, and
// the next run is another ask's again.
TEST(ClaimStartedCommands, AnAllowedAskWhoseRunCanNoLongerComeOwesNothing) {
  using platform::ProcessStat;
  // A Claude Code process that isn't there: its allowed asks go at the ticker's next look.
  const ProcessStat gone_cli{0x7ffffff0, 1, "claude", 10};
  // Uses this test process's own pid and start time, so the process is found running and its
  // allowed ask stays until an event ends it.
  const ProcessStat cli{static_cast<int>(getpid()), 1, "claude", platform::read_process(getpid())->started};
  auto run = [](int pid, std::uint64_t started) { return ProcessStat{pid, 40, "bash", started}; };
  const json::Value input = parse(R"({"command":"npm test"})");

  // The same flow for a living CLI process, ended by an event, and for an absent one, ended by the
  // ticker.
  for (const ProcessStat& of : {cli, gone_cli}) {
    auto shared = std::make_shared<SharedState>();
    shared->app = platform::make_recording_app();
    Sink sink;
    auto& asks = shared->asks.value;
    auto& claims = shared->command_claims;
    for (const char* nonce : {"main-00000000000", "other-0000000000"}) {
      asks.push_back(make_ask(sink, nonce, "s1", "Bash", input));
      asks.back().watch = ToolWatch{of, 100, "npm test"};
      // Prompt p1 and an earlier tool call toolu_earlier give forget_allowed_asks something to
      // compare events with.
      asks.back().order.promptId = "p1";
      asks.back().order.earlierTools = {"toolu_earlier"};
    }
    asks[1].agentId = "agent-1";
    // main is allowed with nothing running, so it joins claims.allowed.
    ASSERT_TRUE(decide_with_look(asks, claims, kToken, "main-00000000000", "allow", nullptr,
                                 CommandLook{asks[0].request, true, {}}));
    ASSERT_EQ(claims.allowed.size(), 1u);
    if (of.pid == cli.pid) {
      // Events that end neither the allowed ask's tool call nor its turn keep it waiting: an
      // earlier call's end, a subagent's end.
      HookEvent event;
      event.kind = HookEventKind::PostToolUse;
      event.session_id = "s1";
      event.tool_name = "Bash";
      event.tool_input = &input;
      event.tool_use_id = "toolu_earlier";
      // The end of toolu_earlier, a call listed as earlier than this ask, leaves it owed.
      forget_allowed_asks(claims.allowed, event);
      HookEvent agent_end;
      agent_end.kind = HookEventKind::SubagentStop;
      agent_end.session_id = "s1";
      agent_end.agent_id = "agent-1";
      // A subagent's end does not touch the main agent's allowed ask.
      forget_allowed_asks(claims.allowed, agent_end);
      ASSERT_EQ(claims.allowed.size(), 1u);
      // Its own call's end (a run too short for any look to see).
      event.tool_use_id = "toolu_main";
      // A PostToolUse for a call not listed as earlier counts as the ask's own call ending.
      forget_allowed_asks(claims.allowed, event);
    } else {
      // The ticker finds the CLI process gone and drops its allowed asks.
      release_started_asks(*shared);
    }
    EXPECT_TRUE(claims.allowed.empty());
    std::vector<std::string> released;
    for (const auto& [index, process] :
         claim_started_commands(asks, claims, ToolWatch{of, 0, "npm test"}, {run(90, 200)}))
      released.push_back(asks[index].view.nonce);
    // With nothing owed, the run goes to the other held ask.
    EXPECT_EQ(released, std::vector<std::string>{"other-0000000000"}) << of.pid;
  }
}

// A request marked gone: decide removes the ask and returns the stored reason in its error,
// sending nothing.
TEST(Decide, AnAskWhoseClientLeftIsNotReportedAsAnswered) {
  Sink sink;
  std::vector<Ask> asks;
  asks.push_back(make_ask(sink, "nonce-0123456789", "s1", "Bash", parse("{}")));
  asks[0].request->gone_reason = "it closed the connection";
  asks[0].request->gone = true;
  auto result = decide(asks, kToken, "nonce-0123456789", "allow", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Claude stopped waiting for this answer (it closed the connection)");
  EXPECT_TRUE(asks.empty());
}

// answer_request answers once, true for the first reply and false after; dropping a request never
// answered sends one empty 500.
TEST(Decide, DroppingAnUnansweredRequestSends500Once) {
  Sink sink;
  auto request = sink.request();
  EXPECT_TRUE(answer_request(*request, HttpReply{}));
  EXPECT_FALSE(answer_request(*request, HttpReply{200, {}, "x"}));
  request.reset();
  ASSERT_EQ(sink.replies->size(), 1u);
  // The first reply, an empty 204, is the one kept.
  EXPECT_EQ(sink.replies->front().status, 204u);

  // Dropping a fresh request sends a 500 with an empty body.
  sink.request().reset();
  ASSERT_EQ(sink.replies->size(), 2u);
  EXPECT_EQ(sink.replies->back().status, 500u);
  EXPECT_TRUE(sink.replies->back().body.empty());
}

// Which asks an event releases: a, b and q are in session s1 (b with null input, q a question), c
// is in s2.
TEST(ReleaseAsks, ReleasesWhatTheEventMakesMoot) {
  struct Case {
    std::string payload;
    std::vector<std::string> released;
  };
  const std::vector<Case> cases = {
      {R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1"})", {"a", "b", "q"}},
      {R"({"hook_event_name":"SessionEnd","session_id":"s2"})", {"c"}},
      {R"({"hook_event_name":"StopFailure","session_id":"s1","prompt_id":"p1"})", {"a", "b", "q"}},
      {R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt_id":"p2"})", {"a", "b", "q"}},
      // Same tool and input, members in another order: released; 1 and 1.0 differ.
      {R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_use_id":"t1","tool_name":"Bash","tool_input":{"n":1,"command":"ls"}})",
       {"a"}},
      {R"({"hook_event_name":"PostToolUseFailure","session_id":"s1","tool_use_id":"t1","tool_name":"Bash","tool_input":{"command":"ls","n":1.0}})",
       {}},
      {R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_use_id":"t1","tool_name":"Bash"})", {"b"}},
      {R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_use_id":"t1","tool_name":"AskUserQuestion","tool_input":{"x":1}})",
       {"q"}},
      {R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_use_id":"t1","tool_input":{"command":"ls","n":1}})", {}},
      {R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_use_id":"t1","tool_name":"Bash","tool_input":{"command":"ls","n":1}})",
       {}},
      {R"({"hook_event_name":"Stop","session_id":"s9","prompt_id":"p1"})", {}},
      {R"({"hook_event_name":"Stop","prompt_id":"p1"})", {}},
      {R"(["Stop"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Sink sink;
    std::vector<Ask> asks;
    asks.push_back(make_ask(sink, "a", "s1", "Bash", parse(R"({"command":"ls","n":1})")));
    asks.push_back(make_ask(sink, "b", "s1", "Bash", nullptr));
    asks.push_back(make_ask(sink, "c", "s2", "Bash", parse(R"({"command":"ls","n":1})")));
    asks.push_back(make_ask(sink, "q", "s1", "AskUserQuestion", parse(R"({"questions":[1]})")));
    // All four asks are placed in prompt p1, so Stop, StopFailure and a new prompt in s1 release
    // every ask of s1.
    for (auto& a : asks) a.order.promptId = "p1";
    // release_asks reports whether any ask went; each released one is answered 204.
    EXPECT_EQ(release_asks(asks, decode_hook_event(parse(c.payload))), !c.released.empty());
    std::vector<std::string> kept, expected_kept;
    for (const auto& a : asks) kept.push_back(a.view.nonce);
    for (std::string n : {"a", "b", "c", "q"})
      if (std::find(c.released.begin(), c.released.end(), n) == c.released.end())
        expected_kept.push_back(n);
    EXPECT_EQ(kept, expected_kept);
    EXPECT_EQ(sink.replies->size(), c.released.size());
    for (const auto& r : *sink.replies) EXPECT_EQ(r.status, 204u);
  }
}

// A background subagent asks a few ms before the main turn's Stop, which still lists it as
// running: its ask must stay until the agent itself stops, the session ends or the wrapper goes.
TEST(ReleaseAsks, SubagentAsksOutliveTheMainTurn) {
  struct Case {
    std::string payload;
    std::vector<std::string> released;
  };
  // A Stop without background_tasks, or listing this subagent as running, keeps the sub ask; only
  // an empty list releases it with the main ask.
  const std::string running = R"("background_tasks":[{"id":"ag1","type":"subagent","status":"running"}])";
  const std::vector<Case> cases = {
      {R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1",)" + running + "}", {"main"}},
      {R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1","background_tasks":[]})", {"main", "sub"}},
      {R"({"hook_event_name":"Stop","session_id":"s1","prompt_id":"p1"})", {"main"}},
      {R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt_id":"p2"})", {"main"}},
      {R"({"hook_event_name":"StopFailure","session_id":"s1","prompt_id":"p1"})", {"main"}},
      {R"({"hook_event_name":"SubagentStop","session_id":"s1","agent_id":"ag1"})", {"sub"}},
      {R"({"hook_event_name":"SubagentStop","session_id":"s1","agent_id":"ag2"})", {}},
      {R"({"hook_event_name":"SubagentStop","session_id":"s2","agent_id":"ag1"})", {}},
      {R"({"hook_event_name":"SessionEnd","session_id":"s1"})", {"main", "sub"}},
      {R"({"hook_event_name":"PostToolUse","session_id":"s1","agent_id":"ag1","tool_use_id":"t1","tool_name":"Bash","tool_input":{"command":"touch x"}})",
       {"sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Sink sink;
    std::vector<Ask> asks;
    asks.push_back(make_ask(sink, "main", "s1", "Bash", parse(R"({"command":"ls"})")));
    asks.push_back(make_ask(sink, "sub", "s1", "Bash", parse(R"({"command":"touch x"})")));
    // The second ask belongs to subagent ag1.
    asks.back().agentId = "ag1";
    for (auto& a : asks) a.order.promptId = "p1";
    release_asks(asks, decode_hook_event(parse(c.payload)));
    std::vector<std::string> kept, expected_kept;
    for (const auto& a : asks) kept.push_back(a.view.nonce);
    for (std::string n : {"main", "sub"})
      if (std::find(c.released.begin(), c.released.end(), n) == c.released.end())
        expected_kept.push_back(n);
    EXPECT_EQ(kept, expected_kept);
    // session_has_asks follows the list: true while any ask of s1 is left.
    EXPECT_EQ(session_has_asks(asks, "s1"), !expected_kept.empty());
  }
}

// Event hooks run in the background while the permission hook waits, so an event that
// happened before an ask can arrive after it. Only an event that provably comes after the ask
// releases it.
TEST(ReleaseAsks, LateEventsKeepTheAsk) {
  struct Case {
    std::string event;  // the payload's members after the session
    bool known_tool;    // the ask's tool call's PreToolUse came before the ask
    bool released;
  };
  const std::string ls = R"("tool_name":"Bash","tool_input":{"command":"ls"})";
  const std::vector<Case> cases = {
      // The ask's own prompt, submitted before it, and an earlier prompt: kept.
      {R"("hook_event_name":"UserPromptSubmit","prompt_id":"p2")", true, false},
      {R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1")", true, false},
      // A new prompt: released. Without a prompt id nothing is proven.
      {R"("hook_event_name":"UserPromptSubmit","prompt_id":"p3")", true, true},
      {R"("hook_event_name":"UserPromptSubmit")", true, false},
      // The previous turn's Stop arriving late: kept; the ask's own turn's Stop, or a later
      // one's: released.
      {R"("hook_event_name":"Stop","prompt_id":"p1")", true, false},
      {R"("hook_event_name":"StopFailure","prompt_id":"p1")", true, false},
      {R"("hook_event_name":"Stop","prompt_id":"p2")", true, true},
      {R"("hook_event_name":"StopFailure","prompt_id":"p2")", true, true},
      {R"("hook_event_name":"Stop","prompt_id":"p3")", true, true},
      {R"("hook_event_name":"Stop")", true, false},
      // An earlier identical call's end: kept; its own call's end: released.
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t1",)" + ls, true, false},
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t2",)" + ls, true, true},
      {R"("hook_event_name":"PostToolUseFailure","tool_use_id":"t2",)" + ls, true, true},
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t3",)" + ls, true, false},
      {R"("hook_event_name":"PostToolUse",)" + ls, true, false},
      // Its call's PreToolUse not seen yet: a call the session hadn't seen, same tool and
      // input, is its own; the earlier twin never is.
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t1",)" + ls, false, false},
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t3",)" + ls, false, true},
      {R"("hook_event_name":"PostToolUse","tool_use_id":"t3","tool_name":"Bash","tool_input":{"command":"ls -a"})",
       false, false},
  };
  // Trace: PostToolUse t3 with the same input is kept when the ask's own id t2 is known, since t3
  // is another call; with no id known, t3 is an unseen call with the same tool and input, so it
  // releases the ask.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    Sink sink;
    std::vector<Ask> asks;
    asks.push_back(make_ask(sink, "n", "s1", "Bash", parse(R"({"command":"ls"})")));
    // The ask is in prompt p2, with earlier prompt p1 and earlier tool call t1, and no tool use id
    // of its own yet.
    asks[0].order = AskOrder{"p2", std::nullopt, {"p1"}, {"t1"}};
    // With known_tool the ask's own PreToolUse (t2) came first, so its tool use id is known.
    if (c.known_tool) asks[0].order.toolUseId = "t2";
    const json::Value payload = parse(R"({"session_id":"s1",)" + c.event + "}");
    EXPECT_EQ(release_asks(asks, decode_hook_event(payload)), c.released);
    EXPECT_EQ(asks.empty(), c.released);
  }
}

// The order an ask keeps comes from the session's events as they arrived: the real CLI's
// sequence of a second identical Bash call, then the earlier events arriving late.
TEST(ReleaseAsks, TheSessionPlacesTheAskAmongItsEvents) {
  // Both arrival orders of the second call's PreToolUse around the ask are tried; the outcome must
  // be the same.
  for (bool pre_tool_first : {true, false}) {
    SCOPED_TRACE(pre_tool_first ? "PreToolUse before the ask" : "PreToolUse after the ask");
    auto shared = std::make_shared<SharedState>();
    shared->app = platform::make_recording_app();
    Sink sink;
    const std::string touch = R"("tool_name":"Bash","tool_input":{"command":"touch made-by-bash.txt"})";
    auto event = [&](const std::string& members) {
      const json::Value payload = parse(R"({"session_id":"s1",)" + members + "}");
      handle_hook_event(*shared, decode_hook_event(payload));
    };
    // The first turn, p1, runs the same touch command as t1 through to its end.
    event(R"("hook_event_name":"SessionStart")");
    event(R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"first")");
    event(R"("hook_event_name":"PreToolUse","prompt_id":"p1","tool_use_id":"t1",)" + touch);
    event(R"("hook_event_name":"PostToolUse","prompt_id":"p1","tool_use_id":"t1",)" + touch);
    const std::string pre = R"("hook_event_name":"PreToolUse","prompt_id":"p2","tool_use_id":"t2",)" + touch;
    if (pre_tool_first) event(pre);
    const json::Value asked =
        parse(R"({"session_id":"s1","hook_event_name":"PermissionRequest","prompt_id":"p2",)" + touch + "}");
    // The permission event is handled as a session event first, then held as an ask.
    handle_hook_event(*shared, decode_hook_event(asked));
    hold_ask(*shared, sink.request(), "n1", decode_hook_event(asked));
    ASSERT_EQ(read_part(shared->asks).size(), 1u);
    // Here t2's PreToolUse arrives only after the ask is held.
    if (!pre_tool_first) event(pre);
    // Late: the previous turn's Stop and its twin call's end, then the ask's own prompt.
    event(R"("hook_event_name":"Stop","prompt_id":"p1")");
    event(R"("hook_event_name":"PostToolUse","prompt_id":"p1","tool_use_id":"t1",)" + touch);
    event(R"("hook_event_name":"UserPromptSubmit","prompt_id":"p2","prompt":"second")");
    // None of those late events released the ask or answered its request.
    EXPECT_EQ(read_part(shared->asks).size(), 1u);
    EXPECT_TRUE(sink.replies->empty());
    // Its own call's end releases it.
    event(R"("hook_event_name":"PostToolUse","prompt_id":"p2","tool_use_id":"t2",)" + touch);
    EXPECT_TRUE(read_part(shared->asks).empty());
    ASSERT_EQ(sink.replies->size(), 1u);
    EXPECT_EQ(sink.replies->front().status, 204u);
  }
}

// Each test starts with a recording app, so emitted island events can be read back.
struct HoldAsk : ::testing::Test {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  Sink sink;
  void SetUp() override { shared->app = platform::make_recording_app(); }
};

TEST_F(HoldAsk, HoldsAnswerableRequestsAndSendsTheList) {
  hold_ask(*shared, sink.request(), "n1",
           decode_hook_event(parse(R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})")));
  // A JSON null permission_suggestions is kept as null; a missing one becomes an empty array.
  hold_ask(*shared, sink.request(), "n2",
           decode_hook_event(parse(R"({"session_id":"s1","tool_name":"Read","permission_suggestions":null})")));
  EXPECT_TRUE(sink.replies->empty());
  auto emitted = platform::take_emitted(shared->app);
  // One asks event per hold; the second lists both asks.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].label, "island");
  EXPECT_EQ(emitted[1].event, "asks");
  // Read has no tool_input, so its input is null.
  EXPECT_EQ(emitted[1].payload,
            R"([{"nonce":"n1","sessionId":"s1","tool":"Bash","input":{"command":"ls"},"suggestions":[]},)"
            R"({"nonce":"n2","sessionId":"s1","tool":"Read","input":null,"suggestions":null}])");
  EXPECT_EQ(shared->asks.value.size(), 2u);
}

TEST_F(HoldAsk, AnswersAtOnceWhatTheIslandCannotAnswer) {
  // Each payload lacks a session or tool, has a blank plan or no questions, or is not an object.
  const std::vector<std::string> payloads = {
      R"({"tool_name":"Bash"})",
      R"({"session_id":"","tool_name":"Bash"})",
      R"({"session_id":"s1","tool_name":""})",
      R"({"session_id":"s1","tool_name":5})",
      R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":" \n\t\u3000"}})",
      R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{}})",
      R"({"session_id":"s1","tool_name":"AskUserQuestion","tool_input":{"questions":[]}})",
      R"({"session_id":"s1","tool_name":"AskUserQuestion"})",
      R"("not an object")",
  };
  for (const auto& p : payloads) hold_ask(*shared, sink.request(), "n", decode_hook_event(parse(p)));
  EXPECT_EQ(sink.replies->size(), payloads.size());
  for (const auto& r : *sink.replies) EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(shared->asks.value.empty());
  // Requests answered at once send no asks event.
  EXPECT_TRUE(platform::take_emitted(shared->app).empty());
}

TEST_F(HoldAsk, PrivacyAnswersEveryRequestAtOnce) {
  // Set without the config lock, as nothing else runs yet.
  shared->config.value.privacy = true;
  hold_ask(*shared, sink.request(), "n", decode_hook_event(parse(R"({"session_id":"s1","tool_name":"Bash"})")));
  ASSERT_EQ(sink.replies->size(), 1u);
  EXPECT_EQ(sink.replies->front().status, 204u);
  EXPECT_TRUE(shared->asks.value.empty());
}

TEST_F(HoldAsk, ForgetsAsksWhoseClientLeft) {
  hold_ask(*shared, sink.request(), "n1", decode_hook_event(parse(R"({"session_id":"s1","tool_name":"Bash"})")));
  hold_ask(*shared, sink.request(), "n2", decode_hook_event(parse(R"({"session_id":"s1","tool_name":"Read"})")));
  // Marks the first request gone directly.
  shared->asks.value[0].request->gone = true;
  // One session entry for the one dropped ask.
  EXPECT_EQ(drop_gone_asks(shared->asks.value).size(), 1u);
  ASSERT_EQ(shared->asks.value.size(), 1u);
  EXPECT_EQ(shared->asks.value[0].view.nonce, "n2");
  // A second pass finds nothing left to drop.
  EXPECT_TRUE(drop_gone_asks(shared->asks.value).empty());
}

}  // namespace
