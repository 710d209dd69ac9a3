#include "bridge/ask_list.h"

#include <algorithm>
#include <functional>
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

std::uint64_t json_hash(const json::Value& value) {
  auto mix = [](std::uint64_t h) {  // splitmix64's finaliser
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  };
  auto text = [&](std::string_view t) { return mix(std::hash<std::string_view>{}(t)); };
  if (value.is_number()) {
    switch (number_kind(value)) {
      case NumberKind::Float: {
        double d = value.get<double>();
        return mix(1 + std::hash<double>{}(d == 0 ? 0.0 : d));  // -0.0 == 0.0
      }
      case NumberKind::Negative:
        return mix(2 + static_cast<std::uint64_t>(value.get<std::int64_t>()));
      case NumberKind::NonNegative:
        return mix(3 + value.get<std::uint64_t>());
    }
  }
  std::uint64_t h = mix(static_cast<std::uint64_t>(value.type()) + 17);
  if (value.is_string()) return h ^ text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Members in any order: each member's hash is summed.
    for (auto it = value.begin(); it != value.end(); ++it) h += mix(text(it.key()) ^ json_hash(it.value()));
    return h;
  }
  if (value.is_array()) {
    for (const auto& element : value) h = mix(h ^ json_hash(element));
    return h;
  }
  if (value.is_boolean()) return h ^ (value.get<bool>() ? 1 : 2);
  return h;
}

namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether a turn's event comes after the ask. UserPromptSubmit: a prompt other than the ask's
// that its session had not seen when it asked (a new one). Stop and StopFailure: the end of
// the ask's own prompt, or of a prompt new to it. Without both prompt ids nothing is proven.
bool turn_after(const Ask& ask, const HookEvent& event) {
  const auto& asked_in = ask.order.promptId;
  if (!event.prompt_id || !asked_in) return false;
  if (*event.prompt_id == *asked_in) return event.kind != HookEventKind::UserPromptSubmit;
  return !listed(ask.order.earlierPrompts, *event.prompt_id);
}

// Whether a PostToolUse (or its failure) ends the ask's own tool call: the call whose
// PreToolUse came before the ask, or, when that one has not come yet, a call of the same tool
// and input that the session had not seen when it asked.
bool own_tool_ended(const Ask& ask, const HookEvent& event, const json::Value& input) {
  if (!event.tool_use_id || ask.view.tool != *event.tool_name) return false;
  if (ask.order.toolUseId) return *ask.order.toolUseId == *event.tool_use_id;
  if (listed(ask.order.earlierTools, *event.tool_use_id)) return false;
  return ask.view.tool == "AskUserQuestion" || json_same(input, ask.view.input);
}

}  // namespace

bool event_ends_ask(const Ask& ask, const HookEvent& event) {
  if (!event.session_id || ask.view.sessionId != *event.session_id) return false;
  const Release release = hook_event_row(event.kind).releases;
  switch (release) {
    case Release::None:
      return false;
    case Release::All:
      return true;
    case Release::Agent:
      return event.agent_id && ask.agentId == *event.agent_id;
    case Release::Turn:
    case Release::TurnAndGone: {
      if (!turn_after(ask, event)) return false;
      if (!ask.agentId) return true;
      // The main agent's turn ended or began; a subagent may still be waiting for this answer.
      // The background tasks that a Stop still lists: their subagents go on after the turn.
      const auto& still_running = event.background_task_ids;
      if (release != Release::TurnAndGone || !still_running) return false;
      return std::find(still_running->begin(), still_running->end(), *ask.agentId) ==
             still_running->end();
    }
    case Release::AfterTool: {
      if (!event.tool_name) return false;
      json::Value null_input(nullptr);
      return own_tool_ended(ask, event, event.tool_input ? *event.tool_input : null_input);
    }
  }
  return false;
}

bool release_asks(std::vector<Ask>& asks, const HookEvent& event) {
  if (!event.session_id || hook_event_row(event.kind).releases == Release::None) return false;
  std::vector<Ask> released;
  std::vector<Ask> kept;
  for (auto& ask : asks) (event_ends_ask(ask, event) ? released : kept).push_back(std::move(ask));
  asks = std::move(kept);
  for (auto& ask : released) answer_request(*ask.request, HttpReply{});
  return !released.empty();
}

void forget_allowed_asks(std::vector<AllowedAsk>& allowed, const HookEvent& event) {
  std::erase_if(allowed, [&](const AllowedAsk& a) { return event_ends_ask(a.ask, event); });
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
