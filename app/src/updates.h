// Self-update: the pending update and the update note.
#pragma once
#include <optional>
#include <string>

struct SharedState;

struct PendingUpdate {
  std::string version;
};

std::optional<std::string> read_pending_version(SharedState& shared);
std::optional<std::string> read_update_note(SharedState& shared);
