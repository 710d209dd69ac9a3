#include "bridge/sessions.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "common/files.h"
#include "common/text.h"
#include "bridge/ask_list.h"
#include "state/state.h"
#include "bridge/sounds.h"
#include "bridge/terminal.h"
#include "state/page_events.h"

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

std::uint64_t elapsed(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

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

// What an event does to the subagent it names ("agent_id").
enum class AgentStep {
  Keep,        // an agent the session lists is kept (its description looked for)
  Start,       // the agent is listed, new when it wasn't
  ToolStarts,  // as Start, and its tool is shown
  ToolEnds,    // its tool, when it is this one, is no longer shown
  Stop,        // the agent goes
};

AgentStep agent_step(HookEventKind kind) {
  switch (kind) {
    case HookEventKind::SubagentStart:
      return AgentStep::Start;
    case HookEventKind::PreToolUse:
      return AgentStep::ToolStarts;
    case HookEventKind::PostToolUse:
    case HookEventKind::PostToolUseFailure:
      return AgentStep::ToolEnds;
    case HookEventKind::SubagentStop:
      return AgentStep::Stop;
    case HookEventKind::SessionStart:
    case HookEventKind::SessionEnd:
    case HookEventKind::UserPromptSubmit:
    case HookEventKind::PermissionRequest:
    case HookEventKind::PermissionDenied:
    case HookEventKind::Notification:
    case HookEventKind::PreCompact:
    case HookEventKind::Stop:
    case HookEventKind::StopFailure:
    case HookEventKind::Other:
      return AgentStep::Keep;
  }
  return AgentStep::Keep;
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
    AgentStep step = agent_step(h.kind);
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

void clear_tool(Session& s) {
  s.tool.reset();
  s.toolUseId.reset();
  s.toolStartedMs.reset();
}

void start_turn_if_idle(Session& s, std::uint64_t now) {
  if (s.working) return;
  s.working = true;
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
  AgentStep step = agent_step(e.kind);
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

// Whether the event leaves the session's needing-you and compacting as they were; any other
// event is the sign that Claude Code went on.
bool keeps_waiting_state(HookEventKind kind) {
  switch (kind) {
    case HookEventKind::PreToolUse:
    case HookEventKind::PermissionRequest:
    case HookEventKind::Notification:
    case HookEventKind::PreCompact:
      return true;
    case HookEventKind::SessionStart:
    case HookEventKind::SessionEnd:
    case HookEventKind::UserPromptSubmit:
    case HookEventKind::PostToolUse:
    case HookEventKind::PostToolUseFailure:
    case HookEventKind::PermissionDenied:
    case HookEventKind::SubagentStart:
    case HookEventKind::SubagentStop:
    case HookEventKind::Stop:
    case HookEventKind::StopFailure:
    case HookEventKind::Other:
      return false;
  }
  return false;
}

// ---- One function an event, for the session it names (the main agent's part) ---------------

void prompt_submitted(Session& s, const HookEvent& e, const FileReads& reads, std::uint64_t now) {
  s.working = true;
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
  start_turn_if_idle(s, now);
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
  if (!finished_prompt) start_turn_if_idle(s, now);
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
  s.needsYou = true;
  if (e.tool_name) s.tool = tool_caption(e);
}

void notified(Session& s, const HookEvent& e) {
  if (e.notification_type == "idle_prompt") {
    s.working = false;
    s.needsYou = false;
    clear_tool(s);
  } else if (e.notification_type == "permission_prompt" || e.notification_type == "elicitation_dialog") {
    s.needsYou = true;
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

  if (!keeps_waiting_state(h.kind)) {
    // An ask still held (a background subagent's, say) keeps the session waiting for the user.
    if (s.needsYou && !e.asks_held && s.tool && !s.toolStartedMs) s.toolStartedMs = now;
    s.needsYou = e.asks_held;
    s.compacting = false;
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
      s.compacting = true;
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

bool purge_sessions(SessionMap& sessions, std::uint64_t now) {
  return std::erase_if(sessions, [&](const auto& entry) {
           return elapsed(entry.second.lastEventMs, now) > kSessionIdleLimitMs;
         }) > 0;
}

std::vector<Session> snapshot_sessions(SessionMap& sessions, std::uint64_t now) {
  purge_sessions(sessions, now);
  std::vector<Session> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) list.push_back(s);
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return a.lastEventMs > b.lastEventMs; });
  return list;
}


namespace {

// The page's session record, written directly as compact JSON text.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}
void put_field(std::string& out, std::string_view key, std::string_view text) {
  put_key(out, key);
  json::append_string(out, text);
  out += ',';
}
void put_field(std::string& out, std::string_view key, bool flag) {
  put_key(out, key);
  out += flag ? "true," : "false,";
}
void put_field(std::string& out, std::string_view key, std::optional<std::uint64_t> n) {
  put_key(out, key);
  if (n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += ',';
}
void put_field(std::string& out, std::string_view key, const std::optional<Caption>& caption) {
  put_key(out, key);
  if (!caption) {
    out += "null,";
    return;
  }
  out += '{';
  put_field(out, "name", caption->name);
  put_field(out, "detail", caption->detail);
  out.back() = '}';
  out += ',';
}
// Ends an object or array whose last member left a comma (or nothing after `open`).
void close_list(std::string& out, char open, char end) {
  if (out.back() == open) out += end;
  else out.back() = end;
}

void append_session_json(std::string& out, const Session& s) {
  // The agents, then the tasks, as long as they fit kMaxListedBytes together.
  std::size_t listed = 0;
  auto fits = [&](std::size_t from) {
    listed += out.size() - from;
    if (listed <= kMaxListedBytes) return true;
    out.resize(from);
    listed = kMaxListedBytes + 1;
    return false;
  };
  out += '{';
  put_field(out, "id", s.id);
  put_field(out, "name", s.name);
  put_field(out, "cwd", s.cwd);
  put_field(out, "working", s.working);
  put_field(out, "needsYou", s.needsYou);
  put_field(out, "compacting", s.compacting);
  put_field(out, "tool", s.tool);
  put_field(out, "snippet", s.snippet);
  put_field(out, "lastMessage", s.lastMessage);
  out += "\"agents\":[";
  for (const auto& a : s.agents) {
    std::size_t from = out.size();
    out += '{';
    put_field(out, "id", a.id);
    put_field(out, "kind", a.kind);
    put_field(out, "description", a.description);
    put_field(out, "startedMs", std::optional<std::uint64_t>(a.startedMs));
    put_field(out, "tool", a.tool);
    close_list(out, '{', '}');
    out += ',';
    if (!fits(from)) break;
  }
  close_list(out, '[', ']');
  out += ',';
  put_field(out, "toolStartedMs", s.toolStartedMs);
  put_field(out, "turnStartedMs", s.turnStartedMs);
  put_field(out, "lastTurnMs", s.lastTurnMs);
  put_field(out, "doneAtMs", s.doneAtMs);
  put_field(out, "error", s.error);
  put_field(out, "errorAtMs", s.errorAtMs);
  put_field(out, "lastEventMs", std::optional<std::uint64_t>(s.lastEventMs));
  out += "\"tasks\":[";
  for (const auto& t : s.tasks) {
    if (listed > kMaxListedBytes) break;
    std::size_t from = out.size();
    out += '{';
    put_field(out, "id", t.id);
    put_field(out, "status", t.status);
    put_field(out, "description", t.description);
    put_field(out, "command", t.command);
    close_list(out, '{', '}');
    out += ',';
    if (!fits(from)) break;
  }
  close_list(out, '[', ']');
  out += ',';
  if (s.tokens) {
    out += "\"tokens\":{";
    put_field(out, "input", std::optional<std::uint64_t>(s.tokens->input));
    put_field(out, "output", std::optional<std::uint64_t>(s.tokens->output));
    close_list(out, '{', '}');
    out += '}';
  } else {
    out += "\"tokens\":null}";
  }
}

template <class List>
std::string write_list(const List& sessions) {
  std::string out;
  out.reserve(sessions.size() * 512 + 2);
  out += '[';
  for (const Session* s : sessions) {
    append_session_json(out, *s);
    out += ',';
  }
  close_list(out, '[', ']');
  return out;
}

}  // namespace

std::string write_sessions_json(const std::vector<Session>& sessions) {
  std::vector<const Session*> list;
  list.reserve(sessions.size());
  for (const auto& s : sessions) list.push_back(&s);
  return write_list(list);
}

namespace {

// collect_sessions_json without its purge, for a caller that has just purged.
std::vector<SessionJson> collect_pieces(SessionMap& sessions) {
  std::vector<SessionJson> pieces;
  pieces.reserve(sessions.size());
  for (auto& [id, s] : sessions) {
    if (!s.written) {
      std::string text;
      append_session_json(text, s);
      s.written = std::make_shared<const std::string>(std::move(text));
    }
    pieces.push_back(SessionJson{s.lastEventMs, s.written});
  }
  return pieces;
}

}  // namespace

std::vector<SessionJson> collect_sessions_json(SessionMap& sessions, std::uint64_t now) {
  purge_sessions(sessions, now);
  return collect_pieces(sessions);
}

std::string join_sessions_json(std::vector<SessionJson> pieces) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const SessionJson& a, const SessionJson& b) {
    return a.lastEventMs > b.lastEventMs;
  });
  std::size_t size = 2;
  for (const auto& p : pieces) size += p.text->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& p : pieces) {
    out += *p.text;
    out += ',';
  }
  close_list(out, '[', ']');
  return out;
}

std::string write_live_sessions_json(SessionMap& sessions, std::uint64_t now) {
  return join_sessions_json(collect_sessions_json(sessions, now));
}

namespace {

// The list waiting to be joined and sent, one for each application (they live as long as the
// process). Events only replace it; the join runs where the application runs posted work (the
// main thread of the shell) and takes the newest pieces, so a burst of events costs one join
// and one `sessions` text, not one for each event.
struct ListSlot {
  std::mutex lock;
  std::optional<std::vector<SessionJson>> pending;
  bool posted = false;
};

ListSlot& list_slot(platform::App* app) {
  static std::mutex lock;
  static auto* slots = new std::unordered_map<platform::App*, std::unique_ptr<ListSlot>>;
  std::lock_guard guard(lock);
  auto& slot = (*slots)[app];
  if (!slot) slot = std::make_unique<ListSlot>();
  return *slot;
}

void flush_list(platform::App* app) {
  ListSlot& slot = list_slot(app);
  std::optional<std::vector<SessionJson>> pieces;
  {
    std::lock_guard guard(slot.lock);
    slot.posted = false;
    pieces = std::exchange(slot.pending, std::nullopt);
  }
  if (pieces) (void)emit_page_event(app, PageEvent::Sessions, join_sessions_json(std::move(*pieces)));
}

// Stores the pieces as the newest list; true when a join must be posted. Called under the
// sessions lock, so that lists reach the slot in the order they were taken.
bool store_list(platform::App* app, std::vector<SessionJson> pieces,
                std::optional<std::vector<SessionJson>>& replaced) {
  ListSlot& slot = list_slot(app);
  std::lock_guard guard(slot.lock);
  replaced = std::exchange(slot.pending, std::move(pieces));
  return !std::exchange(slot.posted, true);
}

// Posts the join, or runs it here when nothing runs posted work.
void post_list(platform::App* app) {
  if (!platform::run_on_main(app, [app] { flush_list(app); })) flush_list(app);
}

}  // namespace

void send_sessions(platform::App* app, std::vector<SessionJson> pieces) {
  std::optional<std::vector<SessionJson>> replaced;
  if (store_list(app, std::move(pieces), replaced)) post_list(app);
}

std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions) {
  std::vector<SessionJson> pieces;
  pieces.reserve(sessions.size());
  for (const auto& s : sessions) {
    auto text = s.written;
    if (!text) {
      std::string written;
      append_session_json(written, s);
      text = std::make_shared<const std::string>(std::move(written));
    }
    pieces.push_back(SessionJson{s.lastEventMs, std::move(text)});
  }
  if (!app) return std::unexpected("the application isn't running");
  send_sessions(app, std::move(pieces));
  return {};
}

unsigned handle_hook_event(SharedState& shared, const HookEvent& event) {
  // Held asks this event makes moot are answered first.
  bool released;
  bool asks_held = false;
  {
    std::lock_guard guard(shared.asks.lock);
    released = release_asks(shared.asks.value, event);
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

bool end_interrupted_turn(Session& s, std::uint64_t now) {
  if (!s.working) return false;
  s.working = false;
  s.needsYou = false;
  s.compacting = false;
  clear_tool(s);
  if (s.turnStartedMs) s.lastTurnMs = elapsed(*s.turnStartedMs, now);
  else s.lastTurnMs.reset();
  return true;
}

void check_interrupts(SharedState& shared) {
  struct Look {
    std::string id;
    std::string path;
    std::uint64_t offset = 0;
    std::optional<TranscriptScan> scan;
  };
  std::vector<Look> looks;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, s] : shared.sessions.value)
      if (s.working && s.transcriptPath) looks.push_back(Look{id, *s.transcriptPath, s.interruptScanOffset, {}});
  }
  if (looks.empty()) return;
  // The transcripts are read with the lock released: only what each gained since the last look.
  for (auto& look : looks) look.scan = scan_for_interruption(look.path, look.offset);

  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    std::uint64_t now = now_ms();
    for (const auto& look : looks) {
      auto it = shared.sessions.value.find(look.id);
      if (!look.scan || it == shared.sessions.value.end()) continue;
      Session& s = it->second;
      // Use the scan only when the session still holds the transcript and place it was taken from.
      if (s.transcriptPath != look.path || s.interruptScanOffset != look.offset) continue;
      s.interruptScanOffset = look.scan->end;
      if (look.scan->interrupted && end_interrupted_turn(s, now)) {
        s.written.reset();
        changed = true;
      }
    }
    if (changed) post = store_list(shared.app, collect_sessions_json(shared.sessions.value, now_ms()), replaced);
  }
  if (changed) wake_pings_for_sessions(shared);
  if (post) post_list(shared.app);
}

void settle_needs_you(SharedState& shared, const std::vector<std::string>& session_ids) {
  std::vector<std::string> settled;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& id : session_ids)
      if (!session_has_asks(shared.asks.value, id)) settled.push_back(id);
  }
  if (settled.empty()) return;
  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    std::uint64_t now = now_ms();
    for (const auto& id : settled) {
      auto it = shared.sessions.value.find(id);
      if (it == shared.sessions.value.end() || !it->second.needsYou) continue;
      Session& s = it->second;
      s.needsYou = false;
      // As when the first event after the user's answer arrives: the tool's clock starts again.
      if (s.tool && !s.toolStartedMs) s.toolStartedMs = now;
      s.written.reset();
      changed = true;
    }
    if (changed) post = store_list(shared.app, collect_sessions_json(shared.sessions.value, now_ms()), replaced);
  }
  if (changed) wake_pings_for_sessions(shared);
  if (post) post_list(shared.app);
}

bool end_live_state(Session& s, bool asks_held) {
  bool changed = s.working || (s.needsYou && !asks_held) || s.compacting || s.tool ||
                 !s.agents.empty() || !s.tasks.empty();
  s.working = false;
  // A held ask is still answered through its own connection: its session keeps needing you.
  if (!asks_held) s.needsYou = false;
  s.compacting = false;
  clear_tool(s);
  s.agents.clear();
  s.tasks.clear();
  return changed;
}

void end_live_states(SharedState& shared) {
  std::vector<std::string> waiting;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& ask : shared.asks.value) waiting.push_back(ask.view.sessionId);
  }
  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
  bool changed = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (auto& [id, s] : shared.sessions.value)
      if (end_live_state(s, std::find(waiting.begin(), waiting.end(), id) != waiting.end())) {
        s.written.reset();
        changed = true;
      }
    if (changed) post = store_list(shared.app, collect_sessions_json(shared.sessions.value, now_ms()), replaced);
  }
  if (changed) wake_pings_for_sessions(shared);
  if (post) post_list(shared.app);
}

void end_sessions_of_ended_processes(
    SharedState& shared, const std::vector<std::pair<std::string, platform::ProcessStat>>& ended) {
  std::vector<std::string> removed;
  std::optional<std::vector<SessionJson>> replaced;
  bool post = false;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, cli] : ended) {
      auto it = shared.sessions.value.find(id);
      // Only while the session still names that process: a resumed session runs in another.
      if (it == shared.sessions.value.end() || it->second.cliPid != cli.pid ||
          it->second.cliStarted != cli.started)
        continue;
      shared.sessions.value.erase(it);
      removed.push_back(id);
    }
    if (!removed.empty())
      post = store_list(shared.app, collect_sessions_json(shared.sessions.value, now_ms()), replaced);
  }
  if (removed.empty()) return;
  wake_pings_for_sessions(shared);
  bool released = false;
  {
    std::lock_guard guard(shared.asks.lock);
    for (const auto& id : removed) {
      HookEvent end;
      end.kind = HookEventKind::SessionEnd;
      end.session_id = id;
      if (release_asks(shared.asks.value, end)) released = true;
    }
  }
  if (released) emit_asks(shared);
  forget_gone_windows(shared);
  if (post) post_list(shared.app);
}
