#include "bridge/ask_list.h"

#include <algorithm>
#include <mutex>

#include "state/requests.h"
#include "state/state.h"
#include "state/page_events.h"

namespace {

enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const json::Value& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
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

bool release_asks(std::vector<Ask>& asks, const json::Value& payload) {
  const std::string* session = json::text_field(payload, "session_id");
  if (!session) return false;
  const std::string* event_field = json::text_field(payload, "hook_event_name");
  std::string_view event = event_field ? std::string_view(*event_field) : std::string_view();
  bool every = event == "Stop" || event == "SessionEnd" || event == "StopFailure" ||
               event == "UserPromptSubmit";
  bool after_tool = event == "PostToolUse" || event == "PostToolUseFailure";
  bool agent_stop = event == "SubagentStop";
  if (!every && !after_tool && !agent_stop) return false;
  const std::string* tool = json::text_field(payload, "tool_name");
  if (after_tool && !tool) return false;
  const std::string* stopped_agent = json::text_field(payload, "agent_id");
  if (agent_stop && !stopped_agent) return false;
  const json::Value* input_field = json::field(payload, "tool_input");
  json::Value null_input(nullptr);
  const json::Value& input = input_field ? *input_field : null_input;
  // The background tasks that a Stop still lists: their subagents go on after the turn.
  std::optional<std::vector<std::string>> still_running;
  if (event == "Stop") {
    const json::Value* tasks = json::field(payload, "background_tasks");
    if (tasks && tasks->is_array()) {
      still_running.emplace();
      for (const auto& t : *tasks)
        if (const std::string* id = t.is_object() ? json::text_field(t, "id") : nullptr)
          still_running->push_back(*id);
    }
  }

  auto moot = [&](const Ask& ask) {
    if (ask.view.sessionId != *session) return false;
    if (agent_stop) return ask.agentId == *stopped_agent;
    if (every && ask.agentId && event != "SessionEnd") {
      // The main agent's turn ended or began; a subagent may still be waiting for this answer.
      if (event != "Stop" || !still_running) return false;
      return std::find(still_running->begin(), still_running->end(), *ask.agentId) ==
             still_running->end();
    }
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

bool session_has_asks(const std::vector<Ask>& asks, std::string_view session_id) {
  return std::any_of(asks.begin(), asks.end(),
                     [&](const Ask& a) { return a.view.sessionId == session_id; });
}

void emit_asks(SharedState& shared) {
  {
    std::lock_guard guard(shared.asks.lock);
    (void)emit_page_event(shared.app, PageEvent::Asks,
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
