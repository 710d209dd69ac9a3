#include "core/settings.h"

#include <utility>
#include <vector>

#include "state/config.h"
#include "companions/keys.h"
#include "companions/ping.h"
#include "companions/prs.h"
#include "state/state.h"
#include "companions/usage.h"
#include "core/windows.h"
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
  (void)platform::emit(shared.app, "island", "prs", write_prs_json({}));
}

}  // namespace

std::expected<void, std::string> set_setting(const std::shared_ptr<SharedState>& shared_ptr,
                                             const std::string& key, const json::Value& value) {
  SharedState& shared = *shared_ptr;
  if (key == "ping_url" &&
      (!value.is_string() || !is_valid_ping_url(value.get_ref<const std::string&>())))
    return std::unexpected(
        "The ping address has to start with https:// (or http:// for your own server)");
  {
    // Snapshot, replace and convert under one hold of the lock, so that a concurrent change
    // (the ticker's) is never lost.
    std::lock_guard guard(shared.config.lock);
    json::Value snapshot = config_to_json(shared.config.value);
    if (key == "port" || key == "token" || !snapshot.is_object() || !snapshot.contains(key))
      return std::unexpected(key + " can't be changed here");
    snapshot[key] = value;
    auto converted = config_from_json(snapshot);
    if (!converted) return std::unexpected("Bad value for " + key + ": " + converted.error());
    shared.config.value = std::move(*converted);
  }
  save_config(shared);
  if (key == "ping_url") {
    std::lock_guard guard(shared.ping_problem.lock);
    shared.ping_problem.value.reset();
  }
  broadcast_state(shared);

  if (key == "show_prs") {
    show_prs_changed(shared);
  } else if (key == "privacy" || key == "answer_keys") {
    // The answer-key thread registers its keys again when woken; before it has started
    // there is nothing to wake, and it reads the settings when it starts.
    wake_answer_keys(shared);
  } else if (key == "hide_in_fullscreen" || key == "monitor") {
    wake_island_watchdog(shared);
  } else if (key == "check_usage") {
    spawn_worker([shared_ptr] { run_usage_refresh(shared_ptr); });
  } else if (key == "start_with_windows") {
    bool on = false;
    {
      std::lock_guard guard(shared.config.lock);
      on = shared.config.value.start_with_windows;
    }
    set_autostart(on);
  } else if (key == "exclude_from_capture") {
    bool on = false;
    {
      std::lock_guard guard(shared.config.lock);
      on = shared.config.value.exclude_from_capture;
    }
    set_capture_excluded(shared.app, on);
  }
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
