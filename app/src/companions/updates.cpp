#include "companions/updates.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/runtime.h"
#include "core/state.h"

std::optional<std::string> read_pending_version(SharedState& shared) {
  std::lock_guard guard(shared.pending_update.lock);
  if (!shared.pending_update.value) return std::nullopt;
  return shared.pending_update.value->version;
}

std::optional<std::string> read_update_note(SharedState& shared) {
  return read_part(shared.update_note);
}

namespace {

void set_note(SharedState& shared, std::string note) {
  std::lock_guard guard(shared.update_note.lock);
  shared.update_note.value = std::move(note);
}

// The update facility (manifest, download, signature check, installer) isn't built into this
// version, so a check can only say that it couldn't check, never that all is up to date.
std::string check_error() {
  const char* url = std::getenv("QUELLSTOW_UPDATE_URL");
  if (url && !*url) return "Bad QUELLSTOW_UPDATE_URL";
  if (url && !std::string_view(url).starts_with("https://"))
    return "The configured updater endpoint must use a secure protocol like `https`.";
  return "this version has no update facility";
}

}  // namespace

void run_update_check(std::shared_ptr<SharedState> shared) {
  std::string error = check_error();
  std::fprintf(stderr, "Couldn't check for updates: %s\n", error.c_str());
  {
    std::lock_guard pending(shared->pending_update.lock);
    std::lock_guard note(shared->update_note.lock);
    shared->update_note.value = "Couldn't check";
  }
  broadcast_state(*shared);
}

void check_or_install(const std::shared_ptr<SharedState>& shared) {
  bool pending = false;
  {
    std::lock_guard guard(shared->pending_update.lock);
    pending = shared->pending_update.value.has_value();
  }
  if (!pending) {
    set_note(*shared, "Checking…");
    broadcast_state(*shared);
    run_async([shared] { run_update_check(shared); });
    return;
  }
  std::optional<PendingUpdate> taken;
  {
    std::lock_guard guard(shared->pending_update.lock);
    taken = std::move(shared->pending_update.value);
    shared->pending_update.value.reset();
  }
  if (!taken) return;
  std::fprintf(stderr, "Couldn't install the update: this version can't install updates\n");
  set_note(*shared, "Couldn't install it");
  broadcast_state(*shared);
}
