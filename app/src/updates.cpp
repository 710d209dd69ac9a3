/*
 * Read the pending update's version and the update note, each under its part's lock.
 */
#include "updates.h"

#include "state.h"

std::optional<std::string> read_pending_version(SharedState& shared) {
  std::lock_guard guard(shared.pending_update.lock);
  // With no pending update there is no version to report.
  if (!shared.pending_update.value) return std::nullopt;
  return shared.pending_update.value->version;
}

std::optional<std::string> read_update_note(SharedState& shared) {
  return read_part(shared.update_note);
}
