#include "bridge/session_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/sessions.h"
#include "platform/null/recording.h"
#include "state/state.h"

namespace {

// The flags the page sees set on a session (its JSON's members that are true).
std::vector<std::string> flags_up(const Session& s) {
  std::vector<std::string> up;
  const json::Value list = *json::read(write_sessions_json({s}));
  for (const auto& [key, value] : list[0].items())
    if (value.is_boolean() && value.get<bool>()) up.push_back(key);
  return up;
}

// Every status a session can show ends when the user interrupts the turn and when Claude Code
// is disconnected: each status of the table, and whatever each hook event raises, seen as the
// page sees the session (so a flag of the page that the status table doesn't hold fails here).
TEST(LiveStatuses, EachEndsOnInterruptAndOnDisconnect) {
  std::vector<Session> raised;
  for (const LiveStatusRow& row : kLiveStatusRows) {
    Session s;
    s.working = true;
    raise_status(s, row.status);
    EXPECT_TRUE(s.*row.flag);
    raised.push_back(s);
  }
  // Each event after a prompt, with the fields that make it raise what it can.
  for (const HookEventRow& row : kHookEventRows) {
    if (row.kind == HookEventKind::SessionEnd) continue;  // the session goes
    SCOPED_TRACE(row.name);
    SharedState shared;
    shared.app = platform::make_recording_app();
    auto send = [&](std::string_view name) {
      handle_hook_event(shared, decode_hook_event({{"session_id", "s1"}, {"hook_event_name", name}, {"prompt_id", "p1"},
                                                   {"tool_name", "Bash"}, {"tool_use_id", "t1"},
                                                   {"notification_type", "permission_prompt"}}));
    };
    send("UserPromptSubmit");
    send(row.name);
    Session s = shared.sessions.value.at("s1");
    if (row.status != LiveStatus::None) {
      EXPECT_TRUE(s.*kLiveStatusRows[static_cast<std::size_t>(row.status)].flag);
    }
    s.working = true;  // an interrupt ends a working turn only
    raised.push_back(s);
  }
  for (std::size_t i = 0; i < raised.size(); ++i) {
    SCOPED_TRACE("raised session " + std::to_string(i));
    const Session& s = raised[i];
    Session interrupted = s;
    EXPECT_TRUE(end_interrupted_turn(interrupted, 1000));
    EXPECT_EQ(flags_up(interrupted), std::vector<std::string>{});
    Session disconnected = s;
    EXPECT_TRUE(end_live_state(disconnected, false));
    EXPECT_EQ(flags_up(disconnected), std::vector<std::string>{});
  }
}

}  // namespace
