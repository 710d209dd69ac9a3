// Held permission requests (asks) and the user's decisions.
#pragma once
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "bridge/ask_list.h"
#include "bridge/hook_event.h"
#include "state/records/ask.h"

struct SharedState;


// Keeps a checked /decide request (its decoded payload) as a new ask and emits `asks`, or
// answers it with an empty 204 at once (privacy on, or a request the island can't answer).
// Runs on the server thread.
void hold_ask(SharedState& shared, std::shared_ptr<HeldRequest> request, std::string nonce,
              const HookEvent& event);
// Removes the asks whose client closed its connection while waiting. The caller holds the
// asks lock; the sessions of the asks that went, one entry per ask.
std::vector<std::string> drop_gone_asks(std::vector<Ask>& asks);
// Releases (an empty 204) the held Bash asks whose command Claude Code has started: the user
// allowed it in the terminal, which Claude Code tells the hook nothing of. One running command
// releases one ask: a run an ask allowed on the island is owed goes to it; any other goes to
// the oldest held ask of that Claude Code process and command whose hook started no later than
// it (claim_started_commands). Emits `asks` and settles the sessions when one went. Reads /proc
// with the asks lock released. True while any held ask is watched so.
bool release_started_asks(SharedState& shared);
// What a look at the command of a watched Bash ask saw, taken with the asks lock released.
struct CommandLook {
  std::shared_ptr<HeldRequest> request;  // the ask looked at; none when no ask had the nonce
  bool watched = false;                  // it had a watch then
  // The processes running its command then (started_commands, from the hook of the oldest
  // held ask of the same process and command).
  std::vector<platform::ProcessStat> running;
};
// Looks at the first ask with this nonce: takes its watch under the asks lock, then reads
// /proc with the lock released. Call it off the main thread.
CommandLook look_at_command(SharedState& shared, std::string_view nonce);
// Whether the look still tells about the first ask with this nonce: the same ask, watched
// then as now (a watch given after the look needs another look). The caller holds the asks
// lock.
bool look_is_current(const std::vector<Ask>& asks, std::string_view nonce, const CommandLook& look);
// Gives running commands to the asks of the same Claude Code process and command (`watch`).
// First the asks allowed on the island (claims.allowed), in the order they were allowed, each
// its run: the earliest of `running` (oldest first) that started no earlier than its hook,
// that its decision's look did not see and that nobody took; then the held asks, in the order
// they were held, each the earliest such run left. The held asks that got one, by index, with
// their process. When `claim` is set every run given is added to claims.claimed and the allowed
// asks that got theirs leave claims.allowed. The caller holds the asks lock.
std::vector<std::pair<std::size_t, platform::ProcessStat>> claim_started_commands(
    const std::vector<Ask>& asks, CommandClaims& claims, const ToolWatch& watch,
    const std::vector<platform::ProcessStat>& running, bool claim = true);
// Whether the look saw a command the first ask with this nonce may take: claimed for it when
// so. The caller holds the asks lock and has checked look_is_current.
bool take_started_command(const std::vector<Ask>& asks, CommandClaims& claims,
                          std::string_view nonce, const CommandLook& look);
// Answers the first ask with this nonce; gives the session of the ask answered. The caller
// holds the asks lock. When its command was seen started (`command_started`: take_started_command
// on a current look_at_command), the ask was allowed in the terminal: it is released instead, with an
// error, since a decision must not reach Claude Code after the command started.
std::expected<std::string, std::string> decide(std::vector<Ask>& asks, std::string_view token,
                                        std::string_view nonce, std::string_view choice,
                                        const json::Value& detail, bool command_started = false);
// Answers the first ask with this nonce after a current look at its command (look_at_command,
// look_is_current): decide, told whether the look saw its command started (take_started_command).
// A watched ask allowed so ("allow", "always") is owed the run Claude Code now starts: it joins
// claims.allowed, and that run never releases another ask. The caller holds the asks lock.
std::expected<std::string, std::string> decide_with_look(std::vector<Ask>& asks, CommandClaims& claims,
                                                  std::string_view token, std::string_view nonce,
                                                  std::string_view choice, const json::Value& detail,
                                                  const CommandLook& look);
