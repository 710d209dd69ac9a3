// A Claude Code hook payload decoded once: the event's kind and the fields its readers use
// (the session model, the held asks, the hook server), with the payload's bounds applied.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "bridge/session_status.h"
#include "state/records/session.h"

// The events the program's hooks are installed for, in the installer's order; each has its row
// in kHookEventRows. apply_event's switch over them has no `default:`, so the compiler names it
// when a new event must join.
enum class HookEventKind : std::uint8_t {
  SessionStart,
  SessionEnd,
  UserPromptSubmit,
  PreToolUse,
  PostToolUse,
  PostToolUseFailure,
  PermissionRequest,
  PermissionDenied,
  Notification,
  SubagentStart,
  SubagentStop,
  PreCompact,
  Stop,
  StopFailure,
  Other,  // any other name, or none: no hook is installed for it
};

// What an event does to the subagent it names ("agent_id").
enum class AgentStep : std::uint8_t {
  Keep,        // an agent the session lists is kept (its description looked for)
  Start,       // the agent is listed, new when it wasn't
  ToolStarts,  // as Start, and its tool is shown
  ToolEnds,    // its tool, when it is this one, is no longer shown
  Stop,        // the agent goes
};

// Which held asks of its session an event ends (ask_list: only those it provably follows).
enum class Release : std::uint8_t {
  None,
  Turn,         // the main agent's turn ended or began: the main agent's asks
  TurnAndGone,  // as Turn, and a subagent's whose agent the event's background tasks no longer list
  All,          // all
  AfterTool,    // those of the tool that ran (same name and input)
  Agent,        // those of the subagent that stopped
};

// One row an installed event: all the session model, the held asks and the installer need to
// know of it besides its handler (apply_event's case in sessions.cpp).
struct HookEventRow {
  HookEventKind kind;
  std::string_view name;  // Claude Code's; the installer writes one entry each, in this order
  bool async;             // its curl line runs in the background (not waited for)
  AgentStep agent;        // what it does to the subagent it names
  bool keeps_waiting;     // leaves needs-you and compacting as they were; any other event
                          // is the sign that Claude Code went on
  Release releases;       // the held asks of its session it ends
  LiveStatus status;      // the status its handler raises (LiveStatus::None: none)
};

// One row a kind, in the enum's order (checked below: a missing row doesn't compile). Claude
// Code runs each line in the background except Stop's (a headless session ends the lines still
// running when its turn ends) and PermissionRequest's (quellstow-run, whose answer it waits for).
inline constexpr std::array kHookEventRows{
    // clang-format off
    //            kind                               name                  async  agent                  waits  releases              status
    HookEventRow{HookEventKind::SessionStart,       "SessionStart",       true,  AgentStep::Keep,       false, Release::None,        LiveStatus::None},
    HookEventRow{HookEventKind::SessionEnd,         "SessionEnd",         true,  AgentStep::Keep,       false, Release::All,         LiveStatus::None},
    HookEventRow{HookEventKind::UserPromptSubmit,   "UserPromptSubmit",   true,  AgentStep::Keep,       false, Release::Turn,        LiveStatus::Working},
    HookEventRow{HookEventKind::PreToolUse,         "PreToolUse",         true,  AgentStep::ToolStarts, true,  Release::None,        LiveStatus::Working},
    HookEventRow{HookEventKind::PostToolUse,        "PostToolUse",        true,  AgentStep::ToolEnds,   false, Release::AfterTool,   LiveStatus::Working},
    HookEventRow{HookEventKind::PostToolUseFailure, "PostToolUseFailure", true,  AgentStep::ToolEnds,   false, Release::AfterTool,   LiveStatus::Working},
    HookEventRow{HookEventKind::PermissionRequest,  "PermissionRequest",  false, AgentStep::Keep,       true,  Release::None,        LiveStatus::NeedsYou},
    HookEventRow{HookEventKind::PermissionDenied,   "PermissionDenied",   true,  AgentStep::Keep,       false, Release::None,        LiveStatus::None},
    HookEventRow{HookEventKind::Notification,       "Notification",       true,  AgentStep::Keep,       true,  Release::None,        LiveStatus::NeedsYou},
    HookEventRow{HookEventKind::SubagentStart,      "SubagentStart",      true,  AgentStep::Start,      false, Release::None,        LiveStatus::None},
    HookEventRow{HookEventKind::SubagentStop,       "SubagentStop",       true,  AgentStep::Stop,       false, Release::Agent,       LiveStatus::None},
    HookEventRow{HookEventKind::PreCompact,         "PreCompact",         true,  AgentStep::Keep,       true,  Release::None,        LiveStatus::Compacting},
    HookEventRow{HookEventKind::Stop,               "Stop",               false, AgentStep::Keep,       false, Release::TurnAndGone, LiveStatus::None},
    HookEventRow{HookEventKind::StopFailure,        "StopFailure",        true,  AgentStep::Keep,       false, Release::Turn,        LiveStatus::None},
    // clang-format on
};
static_assert(
    [] {
      if (kHookEventRows.size() != static_cast<std::size_t>(HookEventKind::Other)) return false;
      for (std::size_t i = 0; i < kHookEventRows.size(); ++i)
        if (static_cast<std::size_t>(kHookEventRows[i].kind) != i || kHookEventRows[i].name.empty()) return false;
      return true;
    }(),
    "kHookEventRows needs one row for each HookEventKind but Other, in the enum's order");

// Other's row: no hook, nothing raised or released.
inline constexpr HookEventRow kOtherHookEventRow{HookEventKind::Other, "",    true,         AgentStep::Keep,
                                                 false,               Release::None, LiveStatus::None};
// The row of a kind (kOtherHookEventRow for Other).
constexpr const HookEventRow& hook_event_row(HookEventKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kHookEventRows.size() ? kHookEventRows[index] : kOtherHookEventRow;
}

// Claude Code's names of the events above, in the enum's order: the installer writes one hook
// entry for each, in this order.
inline constexpr auto kHookEventNames = [] {
  std::array<std::string_view, kHookEventRows.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kHookEventRows[i].name;
  return names;
}();

// The name of a kind; empty for Other.
std::string_view hook_event_name(HookEventKind kind);
// The kind of a name; Other for a name not in the table.
HookEventKind hook_event_kind(std::string_view name);

// What one event may store, counted in bytes of the text as the page's JSON spells it (a
// control character takes six). Ids (session, prompt, tool use, agent) and tool names longer
// than kMaxIdBytes aren't Claude Code's: the session model ignores such an event. A "cwd" or
// "transcript_path" longer than kMaxPathBytes can't name a file: it is taken as absent.
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxPathBytes = 4096;

// The bytes `text` takes as a JSON string, quotes left out (invalid UTF-8 counted as the
// replacement characters it is written as, or more).
std::size_t written_size(std::string_view text);

// The decoded payload. Its texts and values point into the payload: it is valid as long as
// the payload is (decoding a temporary payload is fine only as a call's argument, never to
// keep). A field of the wrong kind counts as absent; a text field the model shows ("prompt",
// ...) is empty when absent.
struct HookEvent {
  HookEventKind kind = HookEventKind::Other;
  // "session_id" as sent, whatever its length: held asks are released and kept by it.
  std::optional<std::string_view> session_id;
  // False when the session id, "prompt_id", "tool_use_id", "agent_id" or "tool_name" is text
  // longer than kMaxIdBytes.
  bool ids_fit = true;
  std::optional<std::string_view> prompt_id;
  std::optional<std::string_view> tool_use_id;
  std::optional<std::string_view> agent_id;  // only when it is text
  bool agent_key = false;                    // the key "agent_id" at all, whatever its value
  std::optional<std::string_view> tool_name;
  const json::Value* tool_input = nullptr;   // any JSON value
  std::optional<std::string_view> cwd;              // absent past kMaxPathBytes
  std::optional<std::string_view> transcript_path;  // absent past kMaxPathBytes
  std::string_view agent_type;
  std::string_view prompt;
  std::string_view notification_type;
  std::string_view last_assistant_message;
  std::optional<std::string_view> error;
  bool is_interrupt = false;  // only when it is the boolean true
  // "background_tasks" as the model keeps them (parse_background_tasks), and the ids of its
  // entries that are objects with a text "id" (the others skipped), as the held asks see them;
  // both absent unless it is a list.
  std::optional<std::vector<Task>> background_tasks;
  std::optional<std::vector<std::string_view>> background_task_ids;
  const json::Value* permission_suggestions = nullptr;  // any JSON value
};

// Decodes any JSON value; a payload that isn't an object gives an event of kind Other
// without fields. Never fails.
HookEvent decode_hook_event(const json::Value& payload);

// The session a payload names, read from its start without parsing the rest: the top-level
// "session_id" when it is text and stands within the first kSessionPeekBytes (Claude Code
// writes it first). Orders a large body's handling before it is parsed; none otherwise.
inline constexpr std::size_t kSessionPeekBytes = 4096;
std::optional<std::string> peek_session_id(std::string_view body);

// The payload's "background_tasks": each entry an object of texts ("id", "type", "status",
// "description", "command"; any may be missing) or a list of at most five texts in that
// order. None when it isn't a list or an entry breaks these rules.
// Exposed for the tests.
std::optional<std::vector<Task>> parse_background_tasks(const json::Value& payload);
