// Self-update: a background check every 6 hours, the pending update (downloaded and
// signature-checked, held in memory) and the update note, and the install on request.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "records/update.h"

struct SharedState;

std::optional<std::string> read_pending_version(SharedState& shared);
std::optional<std::string> read_update_note(SharedState& shared);

// The update thread: waits a minute, then checks every 6 hours while auto_update is on.
// Never returns.
void run_update_loop(std::shared_ptr<SharedState> shared);

// One check: reads QUELLSTOW_UPDATE_URL, asks the update server, downloads and checks a newer
// release. The outcome goes to the pending update and the note; always ends with
// broadcast_state. Errors are written to stderr as "Couldn't check for updates: {}".
void check_and_download(SharedState& shared);

// The tray's update item and the page's check_updates, on the main thread: installs a pending
// update (the new version starts and this process ends with 0), or with none pending sets the
// note to "Checking…" and starts a check on the async runtime. Never fails towards its caller;
// outcomes reach the page through the state.
void check_or_install(const std::shared_ptr<SharedState>& shared);
// One check, as the task that check_or_install starts.
void run_update_check(std::shared_ptr<SharedState> shared);
