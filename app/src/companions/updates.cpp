#include "companions/updates.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "companions/updater.h"
#include "platform/install.h"
#include "platform/shell.h"
#include "platform/threads.h"
#include "state/state.h"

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

// The updater for this check: QUELLSTOW_UPDATE_URL (when it is UTF-8 text) replaces the
// built-in endpoints.
std::expected<updater::Updater, std::string> make_checker(const SharedState& shared) {
  std::optional<std::string> endpoint;
  if (const char* url = std::getenv("QUELLSTOW_UPDATE_URL"); url && is_valid_utf8(url)) {
    if (!updater::is_url(url)) return std::unexpected("Bad QUELLSTOW_UPDATE_URL");
    endpoint = url;
  }
  return updater::make_updater(shared.updater, QS_VERSION, std::move(endpoint));
}

struct Outcome {
  enum class Kind { NothingNew, Error, NewRelease } kind = Kind::NothingNew;
  std::string error;
  std::optional<PendingUpdate> update;
};

Outcome run_check(SharedState& shared) {
  auto u = make_checker(shared);
  if (!u) return {Outcome::Kind::Error, u.error(), {}};
  auto found = updater::check(*u);
  if (!found) return {Outcome::Kind::Error, found.error(), {}};
  if (!*found) return {};
  updater::Release& release = **found;
  // The version already waiting is not fetched again.
  if (auto pending = read_pending_version(shared); pending && *pending == release.version) return {};
  auto package = updater::download(*u, release);
  if (!package) return {Outcome::Kind::Error, package.error(), {}};
  return {Outcome::Kind::NewRelease, {}, PendingUpdate{release.version, std::move(release), std::move(*package)}};
}

// The states with a check under way: one check at a time for each, whoever asked for it. An
// entry is made and removed only under the state's note lock, so a click that finds a check
// under way and shows "Checking…" is always followed by that check's outcome.
std::mutex checking_lock;
std::set<const SharedState*> checking;

bool is_checking(const SharedState& shared) {
  std::lock_guard guard(checking_lock);
  return checking.contains(&shared);
}

void set_checking(const SharedState& shared, bool on) {
  std::lock_guard guard(checking_lock);
  if (on)
    checking.insert(&shared);
  else
    checking.erase(&shared);
}

// Runs a check that is marked as under way, stores its outcome and ends the mark.
void run_marked_check(SharedState& shared) {
  Outcome outcome = run_check(shared);
  {
    std::unique_lock pending(shared.pending_update.lock);
    std::unique_lock note(shared.update_note.lock);
    switch (outcome.kind) {
      case Outcome::Kind::NothingNew:
        if (!shared.pending_update.value) shared.update_note.value = "Up to date";
        break;
      case Outcome::Kind::Error:
        std::fprintf(stderr, "Couldn't check for updates: %s\n", outcome.error.c_str());
        shared.update_note.value = "Couldn't check";
        break;
      case Outcome::Kind::NewRelease:
        shared.pending_update.value = std::move(outcome.update);
        shared.update_note.value.reset();
        break;
    }
    set_checking(shared, false);
    pending.unlock();
    note.unlock();
  }
  broadcast_state(shared);
}

}  // namespace

std::optional<std::string> update_blocker(const SharedState& shared, const InstallPlace& place) {
  // Without the key its releases are signed with, no release could ever be trusted: the update
  // host isn't even asked.
  if (!updater::has_release_key(shared.updater)) return std::string(kNoteNotSetUp);
  // A copy outside an install (a build folder, make run) has nowhere to put a new version.
  if (!place) return std::string(kNoteNotInstalled);
  return std::nullopt;
}

void check_and_download(SharedState& shared) { check_and_download(shared, platform::own_install_root()); }

void check_and_download(SharedState& shared, const InstallPlace& place) {
  if (auto blocker = update_blocker(shared, place)) {
    set_note(shared, std::move(*blocker));
    broadcast_state(shared);
    return;
  }
  {
    std::lock_guard note(shared.update_note.lock);
    if (is_checking(shared)) return;
    set_checking(shared, true);
  }
  run_marked_check(shared);
}

void run_update_loop(std::shared_ptr<SharedState> shared) {
  // A program that can't update itself says so from the start.
  if (auto blocker = update_blocker(*shared, platform::own_install_root())) {
    set_note(*shared, std::move(*blocker));
    broadcast_state(*shared);
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  for (;;) {
    bool on = read_part(shared->config).auto_update;
    if (on) check_and_download(*shared);
    std::this_thread::sleep_for(std::chrono::hours(6));
  }
}

void run_update_check(std::shared_ptr<SharedState> shared) {
  run_marked_check(*shared);
}

namespace {

// Installs the update into the install this program runs from and starts the new version.
std::expected<void, std::string> install_update(SharedState& shared, const PendingUpdate& update,
                                                const InstallPlace& place) {
  if (!place) return std::unexpected(place.error());
  auto u = updater::make_updater(shared.updater, QS_VERSION);
  if (!u) return std::unexpected(u.error());
  auto program = updater::install(*u, update.release, update.package, *place);
  if (!program) return std::unexpected(program.error());
  return platform::start_after_exit(*program);
}

}  // namespace

void check_or_install(const std::shared_ptr<SharedState>& shared) {
  check_or_install(shared, platform::own_install_root());
}

void check_or_install(const std::shared_ptr<SharedState>& shared, InstallPlace place) {
  if (!read_pending_version(*shared)) {
    if (auto blocker = update_blocker(*shared, place)) {
      set_note(*shared, std::move(*blocker));
      broadcast_state(*shared);
      return;
    }
    bool start = false;
    {
      std::lock_guard note(shared->update_note.lock);
      shared->update_note.value = "Checking…";
      start = !is_checking(*shared);
      if (start) set_checking(*shared, true);
    }
    broadcast_state(*shared);
    if (start && !platform::spawn_thread([shared] { run_update_check(shared); }, std::size_t{2} << 20)) {
      std::fprintf(stderr, "Couldn't check for updates: no thread could be started for it\n");
      {
        std::lock_guard note(shared->update_note.lock);
        shared->update_note.value = "Couldn't check";
        set_checking(*shared, false);
      }
      broadcast_state(*shared);
    }
    return;
  }
  std::optional<PendingUpdate> taken;
  {
    std::lock_guard guard(shared->pending_update.lock);
    taken = std::move(shared->pending_update.value);
    shared->pending_update.value.reset();
  }
  if (!taken) return;
  if (auto installed = install_update(*shared, *taken, place); installed) {
    std::fflush(nullptr);
    if (!platform::request_exit(shared->app, 0)) std::_Exit(0);
    return;
  } else {
    std::fprintf(stderr, "Couldn't install the update: %s\n", installed.error().c_str());
  }
  set_note(*shared, "Couldn't install it");
  broadcast_state(*shared);
}
