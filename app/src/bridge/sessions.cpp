#include "bridge/sessions.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/files.h"
#include "common/text.h"
#include "bridge/ask_list.h"
#include "bridge/session_status.h"
#include "state/state.h"
#include "bridge/sounds.h"
#include "bridge/terminal.h"

namespace {

using SessionMap = std::unordered_map<std::string, Session>;

// The listed tasks that an island can show: kMaxListed at most, texts cut.
std::vector<Task> bound_tasks(std::vector<Task> tasks) {
  std::erase_if(tasks, [](const Task& t) { return written_size(t.id) > kMaxIdBytes; });
  if (tasks.size() > kMaxListed) tasks.resize(kMaxListed);
  for (auto& t : tasks)
    for (std::string* text : {&t.type, &t.status, &t.description, &t.command})
      if (text->size() > kMaxTaskChars || written_size(*text) > kMaxTaskBytes)
        *text = bound_text(*text, kMaxTaskChars, kMaxTaskBytes);
  return tasks;
}

bool in_history(const std::deque<std::string>& history, std::string_view text) {
  return std::find(history.begin(), history.end(), text) != history.end();
}

bool listed_in(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What an event needs from files, read before the sessions lock is taken for the update.
struct FileReads {
  std::optional<std::uint64_t> transcript_size;  // UserPromptSubmit: the transcript's size
  // Stop: the transcript pair the session held when the tail was read, and the outcome.
  std::optional<std::pair<std::string, std::uint64_t>> tail_of;
  std::optional<Tokens> tail_tokens;
  // The subagent's description, when the agent had none yet.
  std::optional<std::string> agent_description;
};

// The event as the model applies it: the decoded payload (with a session id that fits) and
// whether asks of its session are still held after the release.
struct Event {
  const HookEvent& hook;
  std::string session_id;
  bool asks_held = false;
};

// Keeps what places later asks among the session's events: the prompts in the order first seen,
// the tool calls started.
void note_order(Session& s, const HookEvent& e) {
  if (e.prompt_id && !in_history(s.seenPromptIds, *e.prompt_id))
    push_recent(s.seenPromptIds, std::string(*e.prompt_id));
  if (e.kind != HookEventKind::PreToolUse || !e.tool_use_id || !e.tool_name) return;
  if (std::any_of(s.startedTools.begin(), s.startedTools.end(),
                  [&](const StartedTool& t) { return t.id == *e.tool_use_id; }))
    return;
  auto text = [](const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  s.startedTools.push_back(StartedTool{std::string(*e.tool_use_id), text(e.prompt_id), text(e.agent_id),
                                       std::string(*e.tool_name),
                                       json_hash(e.tool_input ? *e.tool_input : json::Value(nullptr))});
  if (s.startedTools.size() > kRecentLimit) s.startedTools.pop_front();
}

bool prompt_finished(const HookEvent& e, const Session* s) {
  return s && e.prompt_id && in_history(s->donePromptIds, *e.prompt_id);
}

bool lists_agent(AgentStep step) { return step == AgentStep::Start || step == AgentStep::ToolStarts; }

// Under the sessions lock: what must be read from files for this event.
struct ReadPlan {
  std::optional<std::string> size_of;  // transcript path whose size to take
  std::optional<std::pair<std::string, std::uint64_t>> tail_of;
  bool agent_description = false;
};

ReadPlan plan_reads(const SessionMap& sessions, const Event& e) {
  ReadPlan plan;
  const HookEvent& h = e.hook;
  auto it = sessions.find(e.session_id);
  const Session* s = it == sessions.end() ? nullptr : &it->second;
  if (h.kind == HookEventKind::SessionEnd) return plan;
  if (h.kind == HookEventKind::UserPromptSubmit && h.transcript_path)
    plan.size_of = std::string(*h.transcript_path);
  if (h.kind == HookEventKind::Stop && s && !prompt_finished(h, s) && s->transcriptPath)
    plan.tail_of = std::make_pair(*s->transcriptPath, s->transcriptOffset);
  if (h.agent_id) {
    const Agent* agent = nullptr;
    if (s)
      for (const auto& a : s->agents)
        if (a.id == *h.agent_id) agent = &a;
    AgentStep step = hook_event_row(h.kind).agent;
    bool will_exist = step != AgentStep::Stop && (agent || lists_agent(step));
    plan.agent_description = will_exist && (!agent || agent->description.empty());
  }
  return plan;
}

FileReads do_reads(const ReadPlan& plan, const Event& e) {
  FileReads reads;
  if (plan.size_of) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*plan.size_of, ec);
    reads.transcript_size = ec ? 0 : static_cast<std::uint64_t>(size);
  }
  if (plan.tail_of) {
    reads.tail_of = plan.tail_of;
    reads.tail_tokens = sum_transcript_tail(plan.tail_of->first, plan.tail_of->second);
  }
  if (plan.agent_description)
    reads.agent_description = read_agent_description(e.hook, std::string(*e.hook.agent_id));
  return reads;
}

// A tool event of the main agent: the session works (its row's status) from now, unless it did.
void start_turn_if_idle(Session& s, const HookEvent& e, std::uint64_t now) {
  if (s.working) return;
  raise_status(s, hook_event_row(e.kind).status);
  s.turnStartedMs = now;
  s.doneAtMs.reset();
}

void end_turn(Session& s, const HookEvent& e, std::uint64_t now) {
  if (e.prompt_id) push_recent(s.donePromptIds, std::string(*e.prompt_id));
  s.working = false;
  clear_tool(s);
  if (s.turnStartedMs) s.lastTurnMs = elapsed(*s.turnStartedMs, now);
  else s.lastTurnMs.reset();
}

Caption tool_caption(const HookEvent& e) {
  return describe_tool(e.tool_name.value_or(std::string_view()), e.tool_input);
}

void apply_agent(Session& s, const HookEvent& e, const FileReads& reads, std::uint64_t now) {
  AgentStep step = hook_event_row(e.kind).agent;
  auto it = std::find_if(s.agents.begin(), s.agents.end(),
                         [&](const Agent& a) { return a.id == *e.agent_id; });
  if (step == AgentStep::Stop && it != s.agents.end()) {
    s.agents.erase(it);
    return;
  }
  if (it == s.agents.end()) {
    if (!lists_agent(step)) return;
    if (s.agents.size() >= kMaxListed) return;
    s.agents.push_back(Agent{std::string(*e.agent_id), truncate_chars(e.agent_type, 60), {}, now, {}, {}});
    it = std::prev(s.agents.end());
  }
  Agent& agent = *it;
  if (agent.description.empty() && reads.agent_description)
    agent.description = *reads.agent_description;
  if (step == AgentStep::ToolStarts) {
    agent.tool = tool_caption(e);
    agent.toolUseId = e.tool_use_id;
  } else if (step == AgentStep::ToolEnds) {
    if (agent.toolUseId == e.tool_use_id) {  // equal, or both absent
      agent.tool.reset();
      agent.toolUseId.reset();
    }
  }
}

// ---- One function an event, for the session it names (the main agent's part) ---------------

void prompt_submitted(Session& s, const HookEvent& e, const FileReads& reads, std::uint64_t now) {
  raise_status(s, hook_event_row(e.kind).status);
  s.turnStartedMs = now;
  s.doneAtMs.reset();
  clear_tool(s);
  s.tokens.reset();
  s.snippet = take_first_line(e.prompt, 80);
  s.lastMessage.clear();
  if (e.transcript_path) {
    s.transcriptPath = std::string(*e.transcript_path);
    s.transcriptOffset = reads.transcript_size.value_or(0);
  } else {
    s.transcriptPath.reset();
    s.transcriptOffset = 0;
  }
  s.interruptScanOffset = s.transcriptOffset;
}

// False when the tool already finished (a late repeat): the event then changes nothing more.
bool tool_started(Session& s, const HookEvent& e, bool finished_prompt, std::uint64_t now) {
  if (e.agent_key || finished_prompt) return true;
  if (e.tool_use_id && in_history(s.doneToolIds, *e.tool_use_id)) return false;
  start_turn_if_idle(s, e, now);
  s.tool = tool_caption(e);
  s.toolUseId = e.tool_use_id;
  s.toolStartedMs = now;
  return true;
}

// PostToolUse and PostToolUseFailure of the main agent.
void tool_finished(Session& s, const HookEvent& e, bool finished_prompt, std::uint64_t now) {
  if (e.agent_key) return;
  if (e.tool_use_id) {
    push_recent(s.doneToolIds, std::string(*e.tool_use_id));
    if (s.toolUseId == e.tool_use_id) clear_tool(s);
  } else if (!s.toolUseId) {
    clear_tool(s);
  }
  if (!finished_prompt) start_turn_if_idle(s, e, now);
}

void tool_failed(Session& s, const HookEvent& e, bool finished_prompt, std::uint64_t now) {
  tool_finished(s, e, finished_prompt, now);
  if (e.agent_key || finished_prompt || e.is_interrupt) return;
  Caption c = tool_caption(e);
  s.error = Caption{c.name + " failed", c.detail};
  s.errorAtMs = now;
}

void permission_requested(Session& s, const HookEvent& e, bool finished_prompt) {
  // A background subagent asks with the prompt id of the main turn, which may have stopped.
  if (finished_prompt && !e.agent_id) return;
  raise_status(s, hook_event_row(e.kind).status);
  if (e.tool_name) s.tool = tool_caption(e);
}

void notified(Session& s, const HookEvent& e) {
  if (e.notification_type == "idle_prompt") {
    s.working = false;
    s.needsYou = false;
    clear_tool(s);
  } else if (e.notification_type == "permission_prompt" || e.notification_type == "elicitation_dialog") {
    raise_status(s, hook_event_row(e.kind).status);
  }
}

// True when it ended the turn.
bool turn_stopped(Session& s, const HookEvent& e, const FileReads& reads, bool finished_prompt,
                  std::uint64_t now) {
  if (finished_prompt) return false;
  end_turn(s, e, now);
  s.doneAtMs = now;
  if (e.background_tasks) {
    retain_listed_agents(s.agents, *e.background_tasks);
    s.tasks = bound_tasks(keep_shell_tasks(*e.background_tasks));
  }
  if (s.transcriptPath) {
    // The tail was read with the lock released; use it only when it belongs to the pair
    // the session still holds.
    bool same = reads.tail_of && reads.tail_of->first == *s.transcriptPath &&
                reads.tail_of->second == s.transcriptOffset;
    s.tokens = same ? reads.tail_tokens : std::nullopt;
    s.transcriptPath.reset();
    s.transcriptOffset = 0;
    s.interruptScanOffset = 0;
  }
  s.lastMessage = take_first_line(e.last_assistant_message, 120);
  return true;
}

void turn_failed(Session& s, const HookEvent& e, bool finished_prompt, std::uint64_t now) {
  if (finished_prompt) return;
  end_turn(s, e, now);
  std::string t = "API error";
  if (e.error) {
    t = *e.error;
    std::replace(t.begin(), t.end(), '_', ' ');
  }
  // Claude Code reports many API failures as "unknown"; the message it showed the user
  // ("API Error: 400 …") says what went wrong.
  if (t.empty() || t == "unknown") {
    std::string shown = take_first_line(e.last_assistant_message, 60);
    if (!shown.empty()) t = std::move(shown);
    else if (t.empty()) t = "API error";
  }
  s.error = Caption{"Turn failed", take_first_line(t, 60)};
  s.errorAtMs = now;
}

struct Outcome {
  bool stop = false;        // nothing changed: no emit, no sound
  Sound sound = Sound::None;
  bool removed = false;     // sessions went (ended, purged or replaced)
};

// The session the event names, made when it is new (the one idle the longest goes at the cap).
Session& event_session(SessionMap& sessions, const Event& e, bool& removed) {
  if (sessions.size() >= kMaxSessions && !sessions.contains(e.session_id)) {
    auto idle = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.lastEventMs < b.second.lastEventMs;
    });
    sessions.erase(idle);
    removed = true;
  }
  auto [it, created] = sessions.try_emplace(e.session_id);
  Session& s = it->second;
  if (created) {
    s.id = e.session_id;
    s.cwd = std::string(e.hook.cwd.value_or(std::string_view()));
    s.name = folder_name(s.cwd);
  }
  return s;
}

// Applies the event to the sessions (the caller holds the lock).
Outcome apply_event(SessionMap& sessions, const Event& e, const FileReads& reads, std::uint64_t now) {
  const HookEvent& h = e.hook;
  bool removed = purge_sessions(sessions, now);
  if (h.kind == HookEventKind::SessionEnd) {
    bool ended = sessions.erase(e.session_id) > 0;
    return Outcome{!ended, Sound::None, removed || ended};
  }

  Session& s = event_session(sessions, e, removed);
  s.lastEventMs = now;
  note_order(s, h);
  const bool was_needs_you = s.needsYou;
  const bool finished = prompt_finished(h, &s);

  if (!hook_event_row(h.kind).keeps_waiting) {
    // Claude Code went on: the tool the user was asked about runs from now.
    if (s.needsYou && !e.asks_held && s.tool && !s.toolStartedMs) s.toolStartedMs = now;
    end_statuses(s, StatusEnd::WentOn, e.asks_held);
  }

  if (h.agent_id) apply_agent(s, h, reads, now);

  bool turn_done = false;
  switch (h.kind) {
    case HookEventKind::UserPromptSubmit:
      prompt_submitted(s, h, reads, now);
      break;
    case HookEventKind::PreToolUse:
      if (!tool_started(s, h, finished, now)) return Outcome{false, Sound::None, removed};
      break;
    case HookEventKind::PostToolUse:
      tool_finished(s, h, finished, now);
      break;
    case HookEventKind::PostToolUseFailure:
      tool_failed(s, h, finished, now);
      break;
    case HookEventKind::PermissionRequest:
      permission_requested(s, h, finished);
      break;
    case HookEventKind::Notification:
      notified(s, h);
      break;
    case HookEventKind::PreCompact:
      raise_status(s, hook_event_row(h.kind).status);
      break;
    case HookEventKind::Stop:
      turn_done = turn_stopped(s, h, reads, finished, now);
      break;
    case HookEventKind::StopFailure:
      turn_failed(s, h, finished, now);
      break;
    case HookEventKind::SessionEnd:  // ended above
    case HookEventKind::SessionStart:
    case HookEventKind::PermissionDenied:
    case HookEventKind::SubagentStart:
    case HookEventKind::SubagentStop:
    case HookEventKind::Other:
      break;  // the parts common to every event only
  }

  if (s.needsYou) s.toolStartedMs.reset();
  Sound sound = turn_done ? Sound::Done : (s.needsYou && !was_needs_you) ? Sound::NeedsYou : Sound::None;
  return Outcome{false, sound, removed};
}

}  // namespace

std::string bound_text(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::string cut = truncate_chars(text, max_chars);
  if (written_size(cut) <= max_bytes) return cut;
  static constexpr std::string_view kEllipsis = "\u2026";  // three bytes as written
  std::size_t size = 0, end = 0;
  for (std::size_t i = 0; i < cut.size();) {
    std::size_t length = decode_utf8_at(cut, i).length;
    std::size_t more = written_size(std::string_view(cut).substr(i, length));
    if (size + more + kEllipsis.size() > max_bytes) break;
    size += more;
    i += length;
    end = i;
  }
  cut.resize(end);
  return cut + std::string(kEllipsis);
}

void push_recent(std::deque<std::string>& history, std::string text) {
  if (history.size() >= kRecentLimit) history.pop_front();
  history.push_back(std::move(text));
}

void retain_listed_agents(std::vector<Agent>& agents, const std::vector<Task>& tasks) {
  std::erase_if(agents, [&](const Agent& a) {
    return std::none_of(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == a.id; });
  });
}

std::vector<Task> keep_shell_tasks(const std::vector<Task>& tasks) {
  std::vector<Task> shell;
  for (const auto& t : tasks)
    if (t.type == "shell") shell.push_back(t);
  return shell;
}

bool is_safe_agent_id(std::string_view id) {
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::string read_agent_description(const HookEvent& event, const std::string& agent_id) {
  const auto& transcript = event.transcript_path;
  if (!transcript || transcript->size() < 6 || !transcript->ends_with(".jsonl")) return {};
  if (!is_safe_agent_id(agent_id)) return {};
  std::filesystem::path file = std::filesystem::path(transcript->substr(0, transcript->size() - 6)) /
                               "subagents" / ("agent-" + agent_id + ".meta.json");
  auto text = read_file_bytes(file, 1u << 20);  // a meta file is tiny; a FIFO can't hang us
  if (!text) return {};
  auto parsed = json::read(*text);
  if (!parsed) return {};
  const std::string* description = json::text_field(*parsed, "description");
  return description ? take_first_line(*description, 60) : std::string{};
}

unsigned handle_hook_event(SharedState& shared, const HookEvent& event) {
  // Held asks this event makes moot are answered first (and the allowed ones stop waiting
  // for their run).
  bool released;
  bool asks_held = false;
  {
    std::lock_guard guard(shared.asks.lock);
    released = release_asks(shared.asks.value, event);
    forget_allowed_asks(shared.command_claims.allowed, event);
    if (event.session_id) asks_held = session_has_asks(shared.asks.value, *event.session_id);
  }
  if (released) emit_asks(shared);

  if (!event.session_id || !event.ids_fit) return 0;
  Event e{event, std::string(*event.session_id), asks_held};

  // Files are read with the lock released: a big transcript never holds up the island.
  ReadPlan plan;
  {
    std::lock_guard guard(shared.sessions.lock);
    plan = plan_reads(shared.sessions.value, e);
  }
  FileReads reads = do_reads(plan, e);

  // The event and the list it makes, under one hold of the lock. Each session's JSON is kept
  // from one list to the next: with many sessions, writing (or copying) them all for every
  // event would cost far more than the event itself.
  Outcome outcome;
  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
  std::optional<Session> done;
  bool needs_you_changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    SessionMap& sessions = shared.sessions.value;
    const std::uint64_t now = now_ms();
    auto needs_you = [&] {
      auto it = sessions.find(e.session_id);
      return it != sessions.end() && it->second.needsYou;
    };
    const bool needed_you = needs_you();
    outcome = apply_event(sessions, e, reads, now);
    needs_you_changed = outcome.removed || needed_you != needs_you();
    if (!outcome.stop) {
      // The event changes only its own session: that one's JSON is written again.
      auto it = sessions.find(e.session_id);
      if (it != sessions.end()) it->second.written.reset();
      // apply_event purged the sessions at this same time.
      post = store_list(shared.app, collect_pieces(sessions), replaced);
      if (it != sessions.end() && outcome.sound == Sound::Done) done = it->second;
    }
  }
  replaced.reset();
  wake_ticker(shared);
  if (needs_you_changed) wake_pings_for_sessions(shared);
  if (outcome.removed) forget_gone_windows(shared);
  if (outcome.stop) return 0;
  if (done) {
    if (shared.calls.refresh_pr) shared.calls.refresh_pr(done->id, done->cwd);
    record_turn(shared, *done);
  }
  if (post) post_list(shared.app);
  play_sound(shared, outcome.sound);
  return static_cast<unsigned>(outcome.sound);
}

AskOrder ask_order(SharedState& shared, const HookEvent& event) {
  AskOrder order;
  if (event.prompt_id) order.promptId = std::string(*event.prompt_id);
  if (!event.session_id || !event.ids_fit) return order;
  std::lock_guard guard(shared.sessions.lock);
  auto it = shared.sessions.value.find(std::string(*event.session_id));
  if (it == shared.sessions.value.end()) return order;
  const Session& s = it->second;
  auto same = [](const std::optional<std::string>& kept, const std::optional<std::string_view>& sent) {
    return kept ? sent && *kept == *sent : !sent;
  };
  if (event.tool_name) {
    const std::uint64_t input = json_hash(event.tool_input ? *event.tool_input : json::Value(nullptr));
    for (auto t = s.startedTools.rbegin(); t != s.startedTools.rend(); ++t) {
      if (t->tool != *event.tool_name || t->inputHash != input || !same(t->agentId, event.agent_id) ||
          in_history(s.doneToolIds, t->id))
        continue;
      if (t->promptId && event.prompt_id && *t->promptId != *event.prompt_id) continue;
      order.toolUseId = t->id;
      break;
    }
  }
  for (const auto& p : s.seenPromptIds)
    if (p != order.promptId) order.earlierPrompts.push_back(p);
  for (const auto& t : s.startedTools)
    if (t.id != order.toolUseId) order.earlierTools.push_back(t.id);
  for (const auto& id : s.doneToolIds)
    if (id != order.toolUseId && !listed_in(order.earlierTools, id)) order.earlierTools.push_back(id);
  return order;
}
