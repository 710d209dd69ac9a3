/*
 * Holds hook permission requests as asks until the island answers them, and releases Bash asks
 * whose command the CLI has already started. hold_ask filters a request and appends it under the
 * asks lock; decide turns a choice into a signed decision body and answers the held request. For
 * watched asks, look_at_command reads running processes with the lock released, look_is_current
 * checks that the look still applies, and decide_with_look or release_started_asks give each run
 * to one ask through claim_started_commands. CommandClaims is the state they share: runs already
 * given (claimed) and asks allowed on the island that are still owed a run (allowed).
 */
#include "bridge/asks.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/sign.h"
#include "bridge/ask_list.h"
#include "bridge/claude_process.h"
#include "state/requests.h"
#include "bridge/sessions.h"
#include "state/state.h"

namespace {

// Error text for a nonce no held ask has: never held, already answered or already removed.
constexpr std::string_view kGone = "Claude isn't waiting for this any more";
// Error text when decide releases a watched ask because its command was seen running.
constexpr std::string_view kStarted = "It was allowed in the terminal and is running already";

// Wraps a decision in the hook reply shape. The tests compare the written body byte for byte, so
// the member order set here is what the wrapper prints.
json::Value reply_body(json::Value decision) {
  json::Value out = json::Value::object();
  out["hookSpecificOutput"] = json::Value::object();
  out["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
  out["hookSpecificOutput"]["decision"] = std::move(decision);
  return out;
}

// Templated so one search serves both const and mutable vectors. It returns the first ask with the
// nonce, so with duplicate nonces a later ask is reached only after the first is removed.
template <typename Asks>
auto find_ask(Asks& asks, std::string_view nonce) {
  return std::find_if(asks.begin(), asks.end(), [&](const Ask& a) { return a.view.nonce == nonce; });
}

// Pid and start time together: a pid reused by a later process has another start time, so it is
// not the same process.
bool same_process_as(const platform::ProcessStat& a, const platform::ProcessStat& b) {
  return a.pid == b.pid && a.started == b.started;
}

// Two watches name the same command only for the same CLI process and an identical command string;
// since is not compared.
bool same_command(const ToolWatch& a, const ToolWatch& b) {
  return same_process_as(a.cli, b.cli) && a.command == b.command;
}

// The watch of the held and the allowed asks of one Claude Code process and command from the
// oldest hook: a look through it sees every running command one of them may take.
ToolWatch widest_watch(const std::vector<Ask>& asks, const CommandClaims& claims, const ToolWatch& watch) {
  // Starts from the given watch and only lowers since. Example: held asks of one command with
  // since 110 and 100 give since 100, so a run started at 105 is still looked at.
  ToolWatch out = watch;
  for (const auto& a : asks)
    if (a.watch && same_command(*a.watch, watch)) out.since = std::min(out.since, a.watch->since);
  for (const auto& a : claims.allowed)
    if (same_command(*a.ask.watch, watch)) out.since = std::min(out.since, a.ask.watch->since);
  return out;
}

bool among(const std::vector<platform::ProcessStat>& processes, const platform::ProcessStat& p) {
  return std::any_of(processes.begin(), processes.end(),
                     [&](const auto& q) { return same_process_as(p, q); });
}

// Keeps at most this many allowed asks waiting for their run, the oldest dropped first.
constexpr std::size_t kAllowedAsks = 256;

}  // namespace


void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const HookEvent& event) {
  // Privacy is copied out under the config lock, so that lock is released before the asks lock is
  // taken.
  bool privacy;
  {
    std::lock_guard guard(shared.config.lock);
    privacy = shared.config.value.privacy;
  }
  // With privacy on nothing is kept: the request gets an empty reply at once and no asks event is
  // sent.
  if (privacy) {
    answer_request(*request, HttpReply{});
    return;
  }
  // The ask's place among its session's events is worked out before the asks lock is taken;
  // release_asks later compares events against it.
  AskOrder order = ask_order(shared, event);
  {
    std::lock_guard guard(shared.asks.lock);
    const auto& session = event.session_id;
    const auto& tool = event.tool_name;
    // A missing tool_input is held as JSON null, which the island's list shows as "input":null.
    json::Value input = event.tool_input ? *event.tool_input : json::Value(nullptr);
    // Both session id and tool name must be present and non-empty.
    bool held = session && tool && !session->empty() && !tool->empty();
    // A plan review needs a plan with something left after trimming Unicode space; a plan of only
    // spaces, tabs and newlines is answered at once.
    if (held && *tool == "ExitPlanMode") {
      const std::string* plan = json::text_field(input, "plan");
      held = plan && !trim_unicode_space(*plan).empty();
    } else if (held && *tool == "AskUserQuestion") {
      const json::Value* questions = json::field(input, "questions");
      held = questions && questions->is_array() && !questions->empty();
    }
    // A client that already went away is not kept: nothing could answer it.
    if (held && request->gone.load(std::memory_order_acquire)) held = false;
    // Unanswerable requests get an empty reply (204) and are not listed, so no asks event goes
    // out.
    if (!held) {
      answer_request(*request, HttpReply{});
      return;
    }
    // Absent suggestions become an empty array; present ones, JSON null included, are copied as
    // sent.
    const json::Value* suggestions = event.permission_suggestions;
    const auto& agent = event.agent_id;
    shared.asks.value.push_back(
        Ask{std::move(request),
            AskView{std::move(nonce), std::string(*session), std::string(*tool), std::move(input),
                    suggestions ? *suggestions : json::Value::array()},
            agent ? std::optional<std::string>(*agent) : std::nullopt, std::nullopt,
            std::move(order)});
  }
  // Emitted after the asks lock is released, once the new ask is in the list.
  emit_asks(shared);
}

// The remaining asks keep their order; a session is listed once per dropped ask, so it can repeat.
std::vector<std::string> drop_gone_asks(std::vector<Ask>& asks) {
  std::vector<std::string> sessions;
  std::erase_if(asks, [&](const Ask& a) {
    if (!a.request->gone.load(std::memory_order_acquire)) return false;
    sessions.push_back(a.view.sessionId);
    return true;
  });
  return sessions;
}

// With no ask for the nonce the look stays empty (no request), which look_is_current accepts only
// while the nonce is still unknown.
CommandLook look_at_command(SharedState& shared, std::string_view nonce) {
  CommandLook look;
  std::optional<ToolWatch> watch;
  {
    std::lock_guard guard(shared.asks.lock);
    auto it = find_ask(shared.asks.value, nonce);
    if (it == shared.asks.value.end()) return look;
    look.request = it->request;
    // The widest watch is used so the look also sees runs an older ask of the same command could
    // take; claim_started_commands sorts them out later.
    if (it->watch) watch = widest_watch(shared.asks.value, shared.command_claims, *it->watch);
  }
  look.watched = watch.has_value();
  // started_commands runs here with no lock held.
  if (watch) look.running = started_commands(*watch);
  return look;
}

std::vector<std::pair<std::size_t, platform::ProcessStat>> claim_started_commands(
    const std::vector<Ask>& asks, CommandClaims& claims, const ToolWatch& watch,
    const std::vector<platform::ProcessStat>& running, bool claim) {
  // Runs already in claims.claimed count as taken from the start, so a run is never given out
  // twice across passes.
  std::vector<bool> taken(running.size());
  for (std::size_t r = 0; r < running.size(); ++r) taken[r] = among(claims.claimed, running[r]);
  // The earliest run the watch may take that nobody has: taken by it.
  auto take = [&](const ToolWatch& w, const std::vector<platform::ProcessStat>& not_its)
      -> std::optional<platform::ProcessStat> {
    for (std::size_t r = 0; r < running.size(); ++r) {
      // running is oldest first, so the first run left is the earliest this watch may take.
      // Example: since 110 skips a run started at 100 and takes one started at 200.
      if (taken[r] || running[r].started < w.since || among(not_its, running[r])) continue;
      taken[r] = true;
      return running[r];
    }
    return std::nullopt;
  };
  // A run an allowed ask is owed is its own: those asks take theirs first.
  std::vector<std::pair<std::size_t, platform::ProcessStat>> owed;
  // Owed asks go first, in the order they were allowed, so their runs are out of reach of the held
  // asks.
  for (std::size_t a = 0; a < claims.allowed.size(); ++a) {
    const auto& allowed = claims.allowed[a];
    if (!same_command(*allowed.ask.watch, watch)) continue;
    // seen_before holds the runs already there when the ask was allowed; none of them can be the
    // run that allow started.
    if (auto run = take(*allowed.ask.watch, allowed.seen_before)) owed.emplace_back(a, *run);
  }
  std::vector<std::pair<std::size_t, platform::ProcessStat>> got;
  // Held asks then take what is left in hold order, not by since: an ask held first with since 120
  // gets a run before one held later with since 100.
  for (std::size_t a = 0; a < asks.size(); ++a) {
    const auto& w = asks[a].watch;
    if (!w || !same_command(*w, watch)) continue;
    if (auto run = take(*w, {})) got.emplace_back(a, *run);
  }
  // Without claim, the taken marks stay local and claims is untouched, yet the returned pairs
  // still reflect the owed asks' priority.
  if (claim) {
    for (const auto& [a, process] : owed) claims.claimed.push_back(process);
    // Erasing from the back keeps the stored indices valid: owed indices 0 and 2 erase 2 first,
    // then 0.
    for (auto it = owed.rbegin(); it != owed.rend(); ++it)
      claims.allowed.erase(claims.allowed.begin() + static_cast<std::ptrdiff_t>(it->first));
    for (const auto& [a, process] : got) claims.claimed.push_back(process);
  }
  // Only held asks are returned; owed asks that got their run just leave claims.allowed.
  return got;
}

bool take_started_command(const std::vector<Ask>& asks, CommandClaims& claims,
                          std::string_view nonce, const CommandLook& look) {
  // An unknown nonce, an unwatched ask or a look that saw no process means no run can be this
  // ask's.
  auto it = find_ask(asks, nonce);
  if (it == asks.end() || !it->watch || look.running.empty()) return false;
  auto index = static_cast<std::size_t>(it - asks.begin());
  // A dry run gives every other ask its usual priority, and only this ask's own run is then
  // claimed, so a later tick or decision cannot reuse it. Example: older and newer asks, both
  // since 100, and one run: the run goes to older, so newer gets false.
  for (const auto& [a, process] : claim_started_commands(asks, claims, *it->watch, look.running, false)) {
    if (a != index) continue;
    claims.claimed.push_back(process);
    return true;
  }
  return false;
}

bool look_is_current(const std::vector<Ask>& asks, std::string_view nonce, const CommandLook& look) {
  auto it = find_ask(asks, nonce);
  // A look that found no ask is current only while no ask has the nonce.
  if (it == asks.end()) return !look.request;
  // The request pointer identifies the ask, so another ask that now has the nonce fails, and so
  // does a watch gained or lost since the look.
  return it->request == look.request && it->watch.has_value() == look.watched;
}

std::expected<std::string, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail, bool command_started) {
  auto it = find_ask(asks, nonce);
  // Nothing is answered; the caller gets kGone.
  if (it == asks.end()) return std::unexpected(std::string(kGone));
  // Claude Code still reads an answer after the user allowed the command in the terminal, and
  // a denial would stop the running command: once it has started, the ask just goes.
  if (it->watch && command_started) {
    // The request is moved out before erase, because the iterator and its element die with the
    // erase.
    std::shared_ptr<HeldRequest> request = std::move(it->request);
    asks.erase(it);
    // An empty reply ends the hook without a decision.
    answer_request(*request, HttpReply{});
    return std::unexpected(std::string(kStarted));
  }
  const AskView& view = it->view;
  bool plan = view.tool == "ExitPlanMode";
  bool question = view.tool == "AskUserQuestion";
  std::string feedback;
  // Feedback is a string detail trimmed of Unicode space; any other detail gives empty feedback,
  // which the feedback branch refuses.
  if (detail.is_string()) feedback = std::string(trim_unicode_space(detail.get_ref<const std::string&>()));

  json::Value d = json::Value::object();
  // Deny is accepted for every tool and ignores detail.
  if (choice == "deny") {
    d["behavior"] = "deny";
    d["message"] = "The user denied this from Quellstow.";
    d["interrupt"] = true;
  } else if (choice == "allow" && !question) {
    d["behavior"] = "allow";
    if (plan) d["updatedInput"] = view.input;
  } else if (choice == "always" && plan) {
    d["behavior"] = "allow";
    d["updatedInput"] = view.input;
    json::Value mode = json::Value::object();
    mode["type"] = "setMode";
    mode["mode"] = "acceptEdits";
    mode["destination"] = "session";
    d["updatedPermissions"] = json::Value::array({mode});
  } else if (choice == "always" && !question && view.suggestions.is_array() &&
             !view.suggestions.empty()) {
    d["behavior"] = "allow";
    d["updatedPermissions"] = view.suggestions;
  } else if (choice == "answer" && question) {
    const json::Value* questions = json::field(view.input, "questions");
    json::Value updated = json::Value::object();
    updated["questions"] = questions ? *questions : json::Value(nullptr);
    updated["answers"] = detail;
    d["behavior"] = "allow";
    d["updatedInput"] = std::move(updated);
  } else if (choice == "feedback" && plan && !feedback.empty()) {
    d["behavior"] = "deny";
    d["message"] = fmt::format(
        "The user reviewed this plan in Quellstow, a desktop app that shows their Claude Code "
        "sessions, and typed this feedback: {}",
        feedback);
  } else {
    // Any other pairing, an unknown or differently cased choice included, is refused and the ask
    // is kept. Example: always on a Bash ask without suggestions gives "Can't always a Bash
    // request".
    return std::unexpected(fmt::format("Can't {} a {} request", choice, view.tool));
  }

  // Copies are taken before erase, because view refers into the element being erased.
  std::shared_ptr<HeldRequest> request = std::move(it->request);
  std::string ask_nonce = view.nonce;
  std::string session = view.sessionId;
  asks.erase(it);

  // The ask is already erased, so a client that left is reported with its reason and is never
  // answered.
  if (auto gone = request_gone(*request))
    return std::unexpected(fmt::format("Claude stopped waiting for this answer ({})", *gone));
  HttpReply reply;
  reply.status = 200;
  reply.body = json::write(reply_body(std::move(d)));
  reply.headers.emplace_back("Content-Type", "application/json");
  // The MAC covers the token, the reply label, this ask's nonce and the exact body, tying the
  // reply to this ask.
  reply.headers.emplace_back("X-Quellstow-Mac",
                             mac_hex(compute_mac(token, kReplyLabel, ask_nonce, reply.body)));
  answer_request(*request, std::move(reply));
  // Success gives the session id of the answered ask.
  return session;
}

std::expected<std::string, std::string> decide_with_look(std::vector<Ask>& asks, CommandClaims& claims,
                                                  std::string_view token, std::string_view nonce,
                                                  std::string_view choice, const json::Value& detail,
                                                  const CommandLook& look) {
  // Checked before decide, which erases the ask together with its watch.
  bool started = take_started_command(asks, claims, nonce, look);
  std::optional<Ask> watched;
  // A watched ask not seen started is copied now, as decide will erase it.
  if (auto it = find_ask(asks, nonce); it != asks.end() && it->watch && !started) {
    watched = *it;
    // The copy keeps no request handle; only its watch and view matter for the owed run.
    watched->request.reset();
  }
  auto done = decide(asks, token, nonce, choice, detail, started);
  // Claude Code runs the command it was allowed: that run is this ask's.
  if (done && watched && (choice == "allow" || choice == "always")) {
    // At the cap the oldest allowed ask is dropped to make room.
    if (claims.allowed.size() >= kAllowedAsks) claims.allowed.erase(claims.allowed.begin());
    // The look's running list becomes seen_before, so the runs already there at the decision are
    // never this ask's.
    claims.allowed.push_back(AllowedAsk{std::move(*watched), look.running});
  }
  return done;
}

bool release_started_asks(SharedState& shared) {
  std::vector<ToolWatch> commands;  // one for each Claude Code process and command
  std::vector<platform::ProcessStat> ended;
  std::vector<platform::ProcessStat> clis;  // of the allowed asks
  {
    std::lock_guard guard(shared.asks.lock);
    const auto& asks = shared.asks.value;
    const auto& claims = shared.command_claims;
    // One widest watch per distinct process and command; later asks of the same pair add nothing.
    for (const auto& ask : asks)
      if (ask.watch && std::none_of(commands.begin(), commands.end(),
                                    [&](const ToolWatch& w) { return same_command(w, *ask.watch); }))
        commands.push_back(widest_watch(asks, claims, *ask.watch));
    // Copies are taken so the process checks below can run unlocked.
    ended = claims.claimed;
    for (const auto& a : claims.allowed)
      if (!among(clis, a.ask.watch->cli)) clis.push_back(a.ask.watch->cli);
  }
  // A claim is let go once its command has ended; an allowed ask waits for its run no longer
  // than its Claude Code process lives.
  std::erase_if(ended, [](const auto& c) { return platform::same_process(c); });
  std::erase_if(clis, [](const auto& c) { return platform::same_process(c); });
  std::vector<std::vector<platform::ProcessStat>> running;
  // running[i] lines up with commands[i]; every /proc read here happens with no lock held.
  for (const auto& command : commands) running.push_back(started_commands(command));
  std::vector<std::string> sessions;
  {
    // The asks may have changed while the lock was free; the claims below use the current list,
    // and the indices they return are used under this same lock.
    std::lock_guard guard(shared.asks.lock);
    auto& asks = shared.asks.value;
    auto& claims = shared.command_claims;
    // Claims whose process ended are let go, and allowed asks of ended CLI processes stop waiting.
    std::erase_if(claims.claimed, [&](const auto& c) { return among(ended, c); });
    std::erase_if(claims.allowed, [&](const AllowedAsk& a) { return among(clis, a.ask.watch->cli); });
    std::vector<std::shared_ptr<HeldRequest>> started;
    // Each command's runs go first to owed asks, then to held asks; the held ones that got a run
    // are released.
    for (std::size_t i = 0; i < commands.size(); ++i)
      for (const auto& [a, process] : claim_started_commands(asks, claims, commands[i], running[i]))
        started.push_back(asks[a].request);
    // Released asks are found by request pointer, answered with an empty reply and removed.
    std::erase_if(asks, [&](Ask& ask) {
      if (std::find(started.begin(), started.end(), ask.request) == started.end()) return false;
      sessions.push_back(ask.view.sessionId);
      answer_request(*ask.request, HttpReply{});
      return true;
    });
  }
  // Only a release changes the list, so only then are asks emitted and sessions settled.
  if (!sessions.empty()) {
    emit_asks(shared);
    settle_needs_you(shared, sessions);
  }
  // The answer reflects the asks as they were at the first look, before any release in this pass.
  return !commands.empty();
}
