#include "core/wiring.h"

#include <atomic>
#include <memory>

#include "bridge/hooks.h"
#include "bridge/sounds.h"
#include "companions/keys.h"
#include "companions/prs.h"
#include "companions/updates.h"
#include "state/config.h"
#include "core/tray.h"
#include "state/page_events.h"

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value build_ui_state(SharedState& shared) {
  json::Value state = config_to_page_json(read_part(shared.config));
  state["connected"] = read_part(shared.connected);
  state["problem"] = optional_text(read_part(shared.problem));
  auto claude = find_claude_settings();
  state["claude_settings"] = claude ? json::Value(claude->string()) : json::Value(nullptr);
  state["version"] = QS_VERSION;
  state["update_ready"] = optional_text(read_pending_version(shared));
  state["update_note"] = optional_text(read_update_note(shared));
  state["answer_keys_problem"] = optional_text(read_part(shared.answer_keys_problem));
  state["ping_problem"] = optional_text(read_part(shared.ping_problem));
  return state;
}

std::expected<void, std::string> emit_state(platform::App* app, json::Value ui_state) {
  return emit_page_event(app, PageEvent::State, json::write(ui_state));
}

void install_set_up_calls(SharedState& shared) {
  SharedState* target = &shared;  // lives until the process ends
  // One thread at a time builds and sends the state, so an older state can't be sent after a
  // newer one. A broadcast that finds another under way only marks the state changed and
  // returns: the one under way builds it again. Nobody waits, so a caller holding a part's
  // lock can't deadlock with the builder.
  struct Gate {
    std::atomic<bool> changed{false};
    std::atomic<bool> sending{false};
  };
  auto gate = std::make_shared<Gate>();
  shared.calls.broadcast = [target, gate] {
    gate->changed.store(true);
    for (;;) {
      bool idle = false;
      if (!gate->sending.compare_exchange_strong(idle, true)) return;
      while (gate->changed.exchange(false)) {
        (void)emit_state(target->app, build_ui_state(*target));
        (void)platform::run_on_main(target->app, [target] { refresh_tray_menu(*target); });
      }
      gate->sending.store(false);
      // A change marked after the last look but before the release has no sender yet.
      if (!gate->changed.load()) return;
    }
  };
  shared.calls.refresh_pr = [target](const std::string& session_id, const std::string& folder) {
    refresh_pr(*target, session_id, folder);
  };
  shared.calls.wake_answer_keys = [target] { wake_answer_keys(*target); };
  shared.calls.play_sound = [target](Sound kind) { play_sound(*target, kind); };
}
