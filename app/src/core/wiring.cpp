#include "core/wiring.h"

#include "bridge/hooks.h"
#include "companions/keys.h"
#include "companions/prs.h"
#include "companions/updates.h"
#include "core/config.h"
#include "core/tray.h"

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value build_ui_state(SharedState& shared) {
  json::Value state = config_to_json(read_part(shared.config));
  state.erase("token");
  state.erase("port");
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
  return platform::emit(app, "", "state", json::write(ui_state));
}

void install_set_up_calls(SharedState& shared) {
  SharedState* target = &shared;  // lives until the process ends
  shared.calls.broadcast = [target] {
    (void)emit_state(target->app, build_ui_state(*target));
    (void)platform::run_on_main(target->app, [target] { refresh_tray_menu(*target); });
  };
  shared.calls.refresh_pr = [target](const std::string& session_id, const std::string& folder) {
    refresh_pr(*target, session_id, folder);
  };
  shared.calls.wake_answer_keys = [target] { wake_answer_keys(*target); };
}
