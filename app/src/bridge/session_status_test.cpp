#include "bridge/session_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sessions.h"
#include "common/files.h"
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

// The notification types Claude Code sends, and whether each raises Notification's status:
// the ones that ask for the user (a permission dialog, a question of an MCP server) do; the
// one of an idle prompt and auto mode's notice that a permission dialog follows don't.
struct NotificationType {
  const char* type;
  bool raises;
};
constexpr NotificationType kNotificationTypes[] = {
    {"permission_prompt", true},
    {"elicitation_dialog", true},
    {"idle_prompt", false},
    {"agent_needs_input", false},
};

// Every status a session can show ends when the user interrupts the turn and when Claude Code
// is disconnected: each status of the table, and whatever each hook event raises (each event
// with each notification type Claude Code sends), seen as the page sees the session (so a flag
// of the page that the status table doesn't hold fails here).
TEST(LiveStatuses, EachEndsOnInterruptAndOnDisconnect) {
  std::vector<std::pair<std::string, Session>> raised;
  for (const LiveStatusRow& row : kLiveStatusRows) {
    Session s;
    s.working = true;
    raise_status(s, row.status);
    EXPECT_TRUE(s.*row.flag);
    raised.emplace_back("status " + std::to_string(static_cast<int>(row.status)), s);
  }
  // Each event after a prompt, with the fields that make it raise what it can.
  for (const HookEventRow& row : kHookEventRows) {
    if (row.kind == HookEventKind::SessionEnd) continue;  // the session goes
    for (const NotificationType& notification : kNotificationTypes) {
      SCOPED_TRACE(std::string(row.name) + ", " + notification.type);
      SharedState shared;
      shared.app = platform::make_recording_app();
      auto send = [&](std::string_view name) {
        handle_hook_event(shared, decode_hook_event({{"session_id", "s1"}, {"hook_event_name", name}, {"prompt_id", "p1"},
                                                     {"tool_name", "Bash"}, {"tool_use_id", "t1"},
                                                     {"notification_type", notification.type}}));
      };
      send("UserPromptSubmit");
      send(row.name);
      Session s = shared.sessions.value.at("s1");
      if (row.status != LiveStatus::None) {
        EXPECT_EQ(s.*kLiveStatusRows[static_cast<std::size_t>(row.status)].flag,
                  row.kind != HookEventKind::Notification || notification.raises);
      }
      s.working = true;  // an interrupt ends a working turn only
      raised.emplace_back(std::string(row.name) + ", " + notification.type, s);
    }
  }
  for (const auto& [what, s] : raised) {
    SCOPED_TRACE("raised by " + what);
    Session interrupted = s;
    EXPECT_TRUE(end_interrupted_turn(interrupted, 1000));
    EXPECT_EQ(flags_up(interrupted), std::vector<std::string>{});
    Session disconnected = s;
    EXPECT_TRUE(end_live_state(disconnected, false));
    EXPECT_EQ(flags_up(disconnected), std::vector<std::string>{});
  }
}

// The page's name of each status, for the island's check (ui/src/island/statuses.test.tsx),
// which shows a session with each and looks for it on the island: each status is one flag the
// page sees.
TEST(LiveStatuses, WritesEachStatusForThePage) {
  json::Value names = json::Value::array();
  for (const LiveStatusRow& row : kLiveStatusRows) {
    Session s;
    raise_status(s, row.status);
    std::vector<std::string> up = flags_up(s);
    ASSERT_EQ(up.size(), 1u) << "status " << static_cast<int>(row.status) << ": the page sees " << up.size() << " flags";
    names.push_back(up[0]);
  }
  auto written = write_file_atomic(std::filesystem::path(QS_BINARY_DIR) / "live-statuses.json", json::write(names) + "\n");
  ASSERT_TRUE(written) << written.error();
}

}  // namespace
