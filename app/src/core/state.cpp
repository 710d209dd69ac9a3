#include "core/state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "bridge/hooks.h"
#include "core/tray.h"
#include "companions/updates.h"

#ifndef QS_VERSION
#define QS_VERSION "0.0.0"
#endif

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void spawn_worker(std::function<void()> body) {
  if (!platform::spawn_thread(std::move(body), 2 * 1024 * 1024)) fatal("failed to spawn thread");
}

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

void broadcast_state(SharedState& shared) {
  (void)emit_state(shared.app, build_ui_state(shared));
  SharedState* target = &shared;  // lives until the process ends
  (void)platform::run_on_main(shared.app, [target] { refresh_tray_menu(*target); });
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t offset_between_clocks(int local_hour, int local_minute, int utc_hour,
                                   int utc_minute) {
  std::int64_t d = (local_hour * 60 + local_minute) - (utc_hour * 60 + utc_minute);
  if (d > 840)
    d -= 1440;
  else if (d < -720)
    d += 1440;
  return d;
}

std::int64_t local_offset_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  return offset_between_clocks(local.tm_hour, local.tm_min, utc.tm_hour, utc.tm_min);
}

std::string format_local_hhmm(std::uint64_t time_ms, std::int64_t offset_minutes) {
  // Work modulo one day throughout so that neither a huge time nor a huge offset overflows.
  std::int64_t day = static_cast<std::int64_t>((time_ms / 60000) % 1440);
  std::int64_t m = (day + offset_minutes % 1440) % 1440;
  if (m < 0) m += 1440;
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}
