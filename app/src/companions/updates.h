// Self-update: the pending update and the update note.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "records/update.h"

struct SharedState;


std::optional<std::string> read_pending_version(SharedState& shared);
std::optional<std::string> read_update_note(SharedState& shared);

// The tray's update item and the page's check_updates, on the main thread: installs a pending
// update, or with none pending sets the note to "Checking…" and starts a check on the async
// runtime. Never fails towards its caller; outcomes reach the page through the state.
void check_or_install(const std::shared_ptr<SharedState>& shared);
// One check, as the task that check_or_install starts.
void run_update_check(std::shared_ptr<SharedState> shared);
