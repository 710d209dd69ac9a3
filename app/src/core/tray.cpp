/*
 * Builds the tray menu as plain data from the shared state and turns clicks on it into actions.
 * build_tray_menu reads config, connection, problem and update info, each with its own read;
 * refresh_tray_menu hands the result to the platform. handle_tray_menu maps an entry id to an
 * action, sending setting changes through set_setting so they are saved and broadcast like changes
 * from the page. set_connected rewrites the hook entries and records the outcome in connected and
 * problem before broadcasting.
 */
#include "core/tray.h"

#include <cstdio>
#include <cstdlib>

#include "bridge/hooks.h"
#include "bridge/sessions.h"
#include "core/settings.h"
#include "state/state.h"
#include "companions/updates.h"
#include "core/windows.h"
#include "platform/shell.h"

namespace {

using Kind = platform::MenuEntry::Kind;

// Entries are built positionally: kind, id, text, enabled, checked, children; only the Submenu
// entry carries children.
platform::MenuEntry item(std::string id, std::string text, bool enabled = true) {
  return {Kind::Item, std::move(id), std::move(text), enabled, false, {}};
}
platform::MenuEntry check(std::string id, std::string text, bool checked) {
  return {Kind::Check, std::move(id), std::move(text), true, checked, {}};
}
platform::MenuEntry separator() { return {Kind::Separator, "", "", true, false, {}}; }

}  // namespace

std::vector<platform::MenuEntry> build_tray_menu(SharedState& shared) {
  Config config = read_part(shared.config);
  bool connected = read_part(shared.connected);
  std::optional<std::string> problem = read_part(shared.problem);

  // A stored problem takes the status line over the connection state.
  std::string status = problem ? *problem
                       : connected ? "Connected to Claude Code"
                                   : "Not connected to Claude Code";
  std::string update = "Check for updates";
  // A pending downloaded version outranks the last update note; with neither, the text stays
  // plain.
  if (auto version = read_pending_version(shared))
    update = "Restart to update to " + *version;
  else if (auto note = read_update_note(shared))
    update = "Check for updates (" + *note + ")";

  std::uint64_t now = now_ms();
  // A quiet_until at or before now counts as off, so 0 or an expired end both give the plain title
  // and a disabled Off item.
  bool quiet = now < config.quiet_until;
  std::string quiet_title = quiet ? "Do not disturb until " +
                                        format_local_hhmm(config.quiet_until, local_offset_minutes())
                                  : "Do not disturb";
  platform::MenuEntry quiet_menu{Kind::Submenu, "", quiet_title, true, false,
                                 {item("quiet-1", "For 1 hour"), item("quiet-4", "For 4 hours"),
                                  item("quiet-off", "Off", quiet)}};
  return {item("status", status, false),
          separator(),
          item("connect", connected ? "Disconnect Claude Code" : "Connect Claude Code"),
          item("settings", "Settings…"),
          quiet_menu,
          item("update", update),
          check("autostart", "Start at login", config.start_with_windows),
          check("auto-update", "Update automatically", config.auto_update),
          separator(),
          item("quit", "Quit Quellstow")};
}

void refresh_tray_menu(SharedState& shared) {
  // A menu that can't be shown leaves the previous one in place.
  (void)platform::set_tray_menu(shared.app, "main", build_tray_menu(shared));
}

// Ids that match no branch, such as the disabled status line or a separator's empty id, do
// nothing.
void handle_tray_menu(const std::shared_ptr<SharedState>& handle, std::string_view id) {
  SharedState& shared = *handle;
  if (id == "quit") {
    // If the platform won't take an exit request, output is flushed and the process ends at once
    // without running exit handlers.
    if (!platform::request_exit(shared.app, 0)) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } else if (id == "update") {
    check_or_install(handle);
  } else if (id == "connect") {
    set_connected(shared, !read_part(shared.connected));
  } else if (id == "settings") {
    open_settings_window(shared.app);
  } else if (id == "autostart") {
    // The toggle reads the current value and sends its negation; set_setting's error text is
    // dropped here.
    bool on = read_part(shared.config).start_with_windows;
    (void)set_setting(handle, "start_with_windows", json::Value(!on));
  } else if (id == "auto-update") {
    bool on = read_part(shared.config).auto_update;
    (void)set_setting(handle, "auto_update", json::Value(!on));
  } else if (id == "quiet-1") {
    (void)set_setting(handle, "quiet_until", json::Value(now_ms() + 3'600'000));
  } else if (id == "quiet-4") {
    (void)set_setting(handle, "quiet_until", json::Value(now_ms() + 14'400'000));
  } else if (id == "quiet-off") {
    (void)set_setting(handle, "quiet_until", json::Value(std::uint64_t{0}));
  }
}

// Only a successful rewrite changes connected and clears problem; a failure leaves connected as it
// was and stores the error text. The two locks are taken one after the other, never together, and
// the state is broadcast in both cases.
void set_connected(SharedState& shared, bool on) {
  auto result = rewrite_hooks(shared, on);
  if (result) {
    {
      std::lock_guard guard(shared.connected.lock);
      shared.connected.value = on;
    }
    {
      std::lock_guard guard(shared.problem.lock);
      shared.problem.value.reset();
    }
    // Claude Code stops calling the hooks at once: what the sessions were doing can't be
    // followed any more (their processes still end them).
    if (!on) end_live_states(shared);
  } else {
    std::lock_guard guard(shared.problem.lock);
    shared.problem.value = result.error();
  }
  broadcast_state(shared);
}
