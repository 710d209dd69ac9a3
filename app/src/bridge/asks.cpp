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

constexpr std::string_view kGone = "Claude isn't waiting for this any more";
constexpr std::string_view kStarted = "It was allowed in the terminal and is running already";

json::Value reply_body(json::Value decision) {
  json::Value out = json::Value::object();
  out["hookSpecificOutput"] = json::Value::object();
  out["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
  out["hookSpecificOutput"]["decision"] = std::move(decision);
  return out;
}

template <typename Asks>
auto find_ask(Asks& asks, std::string_view nonce) {
  return std::find_if(asks.begin(), asks.end(), [&](const Ask& a) { return a.view.nonce == nonce; });
}

}  // namespace


void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const HookEvent& event) {
  bool privacy;
  {
    std::lock_guard guard(shared.config.lock);
    privacy = shared.config.value.privacy;
  }
  if (privacy) {
    answer_request(*request, HttpReply{});
    return;
  }
  AskOrder order = ask_order(shared, event);
  {
    std::lock_guard guard(shared.asks.lock);
    const auto& session = event.session_id;
    const auto& tool = event.tool_name;
    json::Value input = event.tool_input ? *event.tool_input : json::Value(nullptr);
    bool held = session && tool && !session->empty() && !tool->empty();
    if (held && *tool == "ExitPlanMode") {
      const std::string* plan = json::text_field(input, "plan");
      held = plan && !trim_unicode_space(*plan).empty();
    } else if (held && *tool == "AskUserQuestion") {
      const json::Value* questions = json::field(input, "questions");
      held = questions && questions->is_array() && !questions->empty();
    }
    // A client that already went away is not kept: nothing could answer it.
    if (held && request->gone.load(std::memory_order_acquire)) held = false;
    if (!held) {
      answer_request(*request, HttpReply{});
      return;
    }
    const json::Value* suggestions = event.permission_suggestions;
    const auto& agent = event.agent_id;
    shared.asks.value.push_back(
        Ask{std::move(request),
            AskView{std::move(nonce), std::string(*session), std::string(*tool), std::move(input),
                    suggestions ? *suggestions : json::Value::array()},
            agent ? std::optional<std::string>(*agent) : std::nullopt, std::nullopt,
            std::move(order)});
  }
  emit_asks(shared);
}

std::vector<std::string> drop_gone_asks(std::vector<Ask>& asks) {
  std::vector<std::string> sessions;
  std::erase_if(asks, [&](const Ask& a) {
    if (!a.request->gone.load(std::memory_order_acquire)) return false;
    sessions.push_back(a.view.sessionId);
    return true;
  });
  return sessions;
}

CommandLook look_at_command(SharedState& shared, std::string_view nonce) {
  CommandLook look;
  std::optional<ToolWatch> watch;
  {
    std::lock_guard guard(shared.asks.lock);
    auto it = find_ask(shared.asks.value, nonce);
    if (it == shared.asks.value.end()) return look;
    look.request = it->request;
    watch = it->watch;
  }
  look.watched = watch.has_value();
  look.started = watch && watched_command_started(*watch);
  return look;
}

bool look_is_current(const std::vector<Ask>& asks, std::string_view nonce, const CommandLook& look) {
  auto it = find_ask(asks, nonce);
  if (it == asks.end()) return !look.request;
  return it->request == look.request && it->watch.has_value() == look.watched;
}

std::expected<std::string, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail, bool command_started) {
  auto it = find_ask(asks, nonce);
  if (it == asks.end()) return std::unexpected(std::string(kGone));
  // Claude Code still reads an answer after the user allowed the command in the terminal, and
  // a denial would stop the running command: once it has started, the ask just goes.
  if (it->watch && command_started) {
    std::shared_ptr<HeldRequest> request = std::move(it->request);
    asks.erase(it);
    answer_request(*request, HttpReply{});
    return std::unexpected(std::string(kStarted));
  }
  const AskView& view = it->view;
  bool plan = view.tool == "ExitPlanMode";
  bool question = view.tool == "AskUserQuestion";
  std::string feedback;
  if (detail.is_string()) feedback = std::string(trim_unicode_space(detail.get_ref<const std::string&>()));

  json::Value d = json::Value::object();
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
    return std::unexpected(fmt::format("Can't {} a {} request", choice, view.tool));
  }

  std::shared_ptr<HeldRequest> request = std::move(it->request);
  std::string ask_nonce = view.nonce;
  std::string session = view.sessionId;
  asks.erase(it);

  if (auto gone = request_gone(*request))
    return std::unexpected(fmt::format("Claude stopped waiting for this answer ({})", *gone));
  HttpReply reply;
  reply.status = 200;
  reply.body = json::write(reply_body(std::move(d)));
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.headers.emplace_back("X-Quellstow-Mac",
                             mac_hex(compute_mac(token, kReplyLabel, ask_nonce, reply.body)));
  answer_request(*request, std::move(reply));
  return session;
}

bool release_started_asks(SharedState& shared) {
  std::vector<std::pair<std::shared_ptr<HeldRequest>, ToolWatch>> watched;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& ask : shared.asks.value)
      if (ask.watch) watched.emplace_back(ask.request, *ask.watch);
  }
  if (watched.empty()) return false;
  std::vector<std::shared_ptr<HeldRequest>> started;
  for (const auto& [request, watch] : watched)
    if (watched_command_started(watch)) started.push_back(request);
  if (started.empty()) return true;
  std::vector<std::string> sessions;
  {
    std::lock_guard guard(shared.asks.lock);
    std::erase_if(shared.asks.value, [&](Ask& ask) {
      if (std::find(started.begin(), started.end(), ask.request) == started.end()) return false;
      sessions.push_back(ask.view.sessionId);
      answer_request(*ask.request, HttpReply{});
      return true;
    });
  }
  if (sessions.empty()) return true;
  emit_asks(shared);
  settle_needs_you(shared, sessions);
  return true;
}
