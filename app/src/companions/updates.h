// Self-update: a background check every 6 hours, the pending update (downloaded and
// signature-checked, held in memory) and the update note, and the install on request.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/records/update.h"

struct SharedState;

std::optional<std::string> read_pending_version(SharedState& shared);
std::optional<std::string> read_update_note(SharedState& shared);

// The notes of a program that can't update itself; nothing is checked or downloaded then.
inline constexpr std::string_view kNoteNotSetUp = "Updates aren't set up in this build";
inline constexpr std::string_view kNoteNotInstalled = "This copy isn't installed, so it can't update itself";

// Where an update goes: the root of the install this program runs from, or why there is none
// (platform::own_install_root for the running program).
using InstallPlace = std::expected<std::string, std::string>;

// Why no update can be checked for and installed, as the note says it: the build trusts no
// release key, or the program doesn't run from an install. None when both are there.
// Exposed for the tests.
std::optional<std::string> update_blocker(const SharedState& shared, const InstallPlace& place);

// The update thread: at once shows the note of a program that can't update itself, then waits a
// minute, then checks every 6 hours while auto_update is on. Never returns.
void run_update_loop(std::shared_ptr<SharedState> shared);

// One check: reads QUELLSTOW_UPDATE_URL, asks the update server, downloads and checks a newer
// release. The outcome goes to the pending update and the note; always ends with
// broadcast_state. Errors are written to stderr as "Couldn't check for updates: {}".
// A program that can't update itself only gets its note; while another check of the same
// state runs, nothing is done (that check's outcome is the answer).
// Exposed for the tests.
void check_and_download(SharedState& shared);
void check_and_download(SharedState& shared, const InstallPlace& place);

// The tray's update item and the page's check_updates, on the main thread: installs a pending
// update (the new version starts and this process ends with 0), or with none pending sets the
// note to "Checking…" and starts a check on a thread of its own (never on the async runtime,
// which the other commands need), unless one is running already. Never fails towards its
// caller; outcomes reach the page through the state.
void check_or_install(const std::shared_ptr<SharedState>& shared);
void check_or_install(const std::shared_ptr<SharedState>& shared, InstallPlace place);
// One check, as the task that check_or_install starts.
void run_update_check(std::shared_ptr<SharedState> shared);
