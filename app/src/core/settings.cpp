#include "core/settings.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state/config.h"
#include "companions/keys.h"
#include "companions/ping.h"
#include "companions/prs.h"
#include "state/state.h"
#include "companions/usage.h"
#include "core/windows.h"
#include "state/page_events.h"
#include "platform/desktop.h"
#include "platform/install.h"

namespace {

void show_prs_changed(SharedState& shared) {
  bool on = false;
  {
    std::lock_guard guard(shared.config.lock);
    on = shared.config.value.show_prs;
  }
  if (on) {
    std::vector<std::pair<std::string, std::string>> folders;
    {
      std::lock_guard guard(shared.sessions.lock);
      for (const auto& [id, session] : shared.sessions.value) folders.emplace_back(id, session.cwd);
    }
    for (const auto& [id, folder] : folders) refresh_pr(shared, id, folder);
    return;
  }
  {
    std::lock_guard guard(shared.prs.lock);
    shared.prs.value.clear();
  }
  (void)emit_page_event(shared.app, PageEvent::Prs, write_prs_json({}));
}

// A flag of the settings record as it is now.
bool stored_flag(SharedState& shared, bool Config::*flag) {
  std::lock_guard guard(shared.config.lock);
  return shared.config.value.*flag;
}

// What a change sets off once the new state has gone out; each reads the value just stored.
void act_on_change(const std::shared_ptr<SharedState>& shared_ptr, SettingAction action) {
  SharedState& shared = *shared_ptr;
  switch (action) {
    case SettingAction::None:
      return;
    case SettingAction::PingAddress:  // its problem was cleared before the state went out
    case SettingAction::Pings:
      wake_pings(shared);
      return;
    case SettingAction::PullRequests:
      show_prs_changed(shared);
      return;
    case SettingAction::AnswerKeys:
      // The answer-key thread registers its keys again when woken; before it has started
      // there is nothing to wake, and it reads the settings when it starts.
      wake_answer_keys(shared);
      return;
    case SettingAction::IslandWatchdog:
      wake_island_watchdog(shared);
      return;
    case SettingAction::UsageRefresh:
      spawn_worker([shared_ptr] { run_usage_refresh(shared_ptr); });
      return;
    case SettingAction::Autostart:
      set_autostart(stored_flag(shared, &Config::start_with_windows));
      return;
    case SettingAction::Media:
      wake_media(shared);
      return;
    case SettingAction::DoNotDisturb:
      wake_ticker(shared);
      return;
    case SettingAction::BreakClock:
      wake_break_clock(shared);
      return;
    case SettingAction::CaptureExclusion:
      set_capture_excluded(shared.app, stored_flag(shared, &Config::exclude_from_capture));
      return;
  }
}

}  // namespace

std::expected<void, std::string> set_setting(const std::shared_ptr<SharedState>& shared_ptr,
                                             const std::string& key, const json::Value& value) {
  SharedState& shared = *shared_ptr;
  const SettingKey* row = find_setting_key(key);
  if (!row || !row->page.writes) return std::unexpected(key + " can't be changed here");
  if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxSettingTextBytes)
    return std::unexpected(
        fmt::format("Bad value for {}: longer than {} bytes", key, kMaxSettingTextBytes));
  const bool ping = row->action == SettingAction::PingAddress;
  if (ping && (!value.is_string() || !is_valid_ping_url(value.get_ref<const std::string&>())))
    return std::unexpected(
        "The ping address has to start with https:// (or http:// for your own server)");
  {
    // Snapshot, replace and convert under one hold of the lock, so that a concurrent change
    // (the ticker's) is never lost.
    std::lock_guard guard(shared.config.lock);
    json::Value snapshot = config_to_json(shared.config.value);
    snapshot[key] = value;
    auto converted = config_from_json(snapshot);
    if (!converted) return std::unexpected("Bad value for " + key + ": " + converted.error());
    // config.json is read up to kMaxConfigFileBytes: a record it couldn't hold isn't taken.
    if (write_config_text(*converted).size() > kMaxConfigFileBytes)
      return std::unexpected("Bad value for " + key + ": the settings would be too large to save");
    shared.config.value = std::move(*converted);
  }
  save_config(shared);
  if (ping) {
    std::lock_guard guard(shared.ping_problem.lock);
    shared.ping_problem.value.reset();
  }
  broadcast_state(shared);
  act_on_change(shared_ptr, row->action);
  return {};
}

void set_autostart(bool on) {
  if (!on) {
    (void)platform::disable_autostart();
    return;
  }
  auto program = platform::stable_program_path();
  if (!program) return;
  (void)platform::enable_autostart(*program);
}
