#include "bridge/asks.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "sign.h"
#include "bridge/server.h"
#include "core/state.h"

namespace {

enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const json::Value& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

constexpr std::string_view kGone = "Claude isn't waiting for this any more";

json::Value reply_body(json::Value decision) {
  json::Value out = json::Value::object();
  out["hookSpecificOutput"] = json::Value::object();
  out["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
  out["hookSpecificOutput"]["decision"] = std::move(decision);
  return out;
}

}  // namespace


bool json_same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    auto ka = number_kind(a);
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::Float:
        return a.get<double>() == b.get<double>();
      case NumberKind::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::NonNegative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const json::Value& payload) {
  bool privacy;
  {
    std::lock_guard guard(shared.config.lock);
    privacy = shared.config.value.privacy;
  }
  if (privacy) {
    answer_request(*request, HttpReply{});
    return;
  }
  {
    std::lock_guard guard(shared.asks.lock);
    const std::string* session = json::text_field(payload, "session_id");
    const std::string* tool = json::text_field(payload, "tool_name");
    const json::Value* input_field = json::field(payload, "tool_input");
    json::Value input = input_field ? *input_field : json::Value(nullptr);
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
    const json::Value* suggestions = json::field(payload, "permission_suggestions");
    shared.asks.value.push_back(
        Ask{std::move(request),
            AskView{std::move(nonce), *session, *tool, std::move(input),
                    suggestions ? *suggestions : json::Value::array()}});
  }
  emit_asks(shared);
}

bool release_asks(std::vector<Ask>& asks, const json::Value& payload) {
  const std::string* session = json::text_field(payload, "session_id");
  if (!session) return false;
  const std::string* event_field = json::text_field(payload, "hook_event_name");
  std::string_view event = event_field ? std::string_view(*event_field) : std::string_view();
  bool every = event == "Stop" || event == "SessionEnd" || event == "StopFailure" ||
               event == "UserPromptSubmit";
  bool after_tool = event == "PostToolUse" || event == "PostToolUseFailure";
  if (!every && !after_tool) return false;
  const std::string* tool = json::text_field(payload, "tool_name");
  if (after_tool && !tool) return false;
  const json::Value* input_field = json::field(payload, "tool_input");
  json::Value null_input(nullptr);
  const json::Value& input = input_field ? *input_field : null_input;

  auto moot = [&](const Ask& ask) {
    if (ask.view.sessionId != *session) return false;
    if (every) return true;
    if (ask.view.tool != *tool) return false;
    return ask.view.tool == "AskUserQuestion" || json_same(input, ask.view.input);
  };
  std::vector<Ask> released;
  std::vector<Ask> kept;
  for (auto& ask : asks) (moot(ask) ? released : kept).push_back(std::move(ask));
  asks = std::move(kept);
  for (auto& ask : released) answer_request(*ask.request, HttpReply{});
  return !released.empty();
}

bool drop_gone_asks(std::vector<Ask>& asks) {
  auto gone = [](const Ask& a) { return a.request->gone.load(std::memory_order_acquire); };
  auto removed = std::erase_if(asks, gone);
  return removed > 0;
}

void emit_asks(SharedState& shared) {
  {
    std::lock_guard guard(shared.asks.lock);
    (void)platform::emit(shared.app, "island", "asks",
                         write_asks_json(clone_ask_views(shared.asks.value)));
  }
  if (shared.calls.wake_answer_keys) shared.calls.wake_answer_keys();
}

std::vector<AskView> clone_ask_views(const std::vector<Ask>& asks) {
  std::vector<AskView> views;
  views.reserve(asks.size());
  for (const auto& a : asks) views.push_back(a.view);
  return views;
}

std::string write_asks_json(const std::vector<AskView>& views) {
  json::Value out = json::Value::array();
  for (const auto& v : views) {
    json::Value item = json::Value::object();
    item["nonce"] = v.nonce;
    item["sessionId"] = v.sessionId;
    item["tool"] = v.tool;
    item["input"] = v.input;
    item["suggestions"] = v.suggestions;
    out.push_back(std::move(item));
  }
  return json::write(out);
}

std::expected<void, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail) {
  auto it = std::find_if(asks.begin(), asks.end(),
                         [&](const Ask& a) { return a.view.nonce == nonce; });
  if (it == asks.end()) return std::unexpected(std::string(kGone));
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
  return {};
}
