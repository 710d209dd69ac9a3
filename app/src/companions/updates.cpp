#include "companions/updates.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "companions/updater.h"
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

// The updater for this check: QUELLSTOW_UPDATE_URL (when it is UTF-8 text) replaces the
// built-in endpoints.
std::expected<updater::Updater, std::string> make_checker(const SharedState& shared) {
  std::optional<std::string> endpoint;
  if (const char* url = std::getenv("QUELLSTOW_UPDATE_URL"); url && updater::is_utf8(url)) {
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

}  // namespace

void check_and_download(SharedState& shared) {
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
    pending.unlock();
    note.unlock();
  }
  broadcast_state(shared);
}

void run_update_loop(std::shared_ptr<SharedState> shared) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  for (;;) {
    bool on = read_part(shared->config).auto_update;
    if (on) check_and_download(*shared);
    std::this_thread::sleep_for(std::chrono::hours(6));
  }
}

void run_update_check(std::shared_ptr<SharedState> shared) {
  check_and_download(*shared);
}

namespace {

// Installs the update into the install this program runs from and starts the new version.
std::expected<void, std::string> install_update(SharedState& shared, const PendingUpdate& update) {
  auto root = platform::own_install_root();
  if (!root) return std::unexpected(root.error());
  auto u = updater::make_updater(shared.updater, QS_VERSION);
  if (!u) return std::unexpected(u.error());
  auto program = updater::install(*u, update.release, update.package, *root);
  if (!program) return std::unexpected(program.error());
  return platform::start_after_exit(*program);
}

}  // namespace

void check_or_install(const std::shared_ptr<SharedState>& shared) {
  if (!read_pending_version(*shared)) {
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
  if (auto installed = install_update(*shared, *taken); installed) {
    std::fflush(nullptr);
    if (!platform::request_exit(shared->app, 0)) std::_Exit(0);
    return;
  } else {
    std::fprintf(stderr, "Couldn't install the update: %s\n", installed.error().c_str());
  }
  set_note(*shared, "Couldn't install it");
  broadcast_state(*shared);
}
