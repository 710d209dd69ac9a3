// SharedState: the one record every thread and command handler shares, one lock a part.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "platform/app.h"
#include "platform/processes.h"
#include "platform/wakeup.h"
#include "platform/windows.h"
#include "state/records/activity.h"
#include "state/records/ask.h"
#include "state/records/breaks.h"
#include "state/records/config.h"
#include "state/records/media.h"
#include "state/records/pr.h"
#include "state/records/session.h"
#include "state/records/update.h"
#include "state/records/usage.h"
#include "state/records/window.h"

// One part of SharedState and its own lock. Take the lock, copy or change, release.
template <class T>
struct Guarded {
  mutable std::mutex lock;
  T value{};
};

// The island's visible box in page pixels.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// The calls that set-up hands to the lower layers, so that the bridge and the companions
// never call each other or the application layer by name. Installed once, before any thread
// starts, and never changed afterwards; an empty call does nothing.
struct SetUpCalls {
  // Sends the settings state to every page and refreshes the tray menu (broadcast_state).
  std::function<void()> broadcast;
  // The end of a session's turn: look up the pull request of the session's folder.
  std::function<void(const std::string& session_id, const std::string& folder)> refresh_pr;
  // The asks or the settings they depend on changed: register the answer keys again.
  std::function<void()> wake_answer_keys;
  // A break reminder fired: the done sound, as the settings allow (the bridge's play_sound).
  std::function<void(Sound)> play_sound;
};

// Owned by a shared_ptr (set-up's); threads that outlive their caller take their own reference.
struct SharedState : std::enable_shared_from_this<SharedState> {
  platform::App* app = nullptr;
  SetUpCalls calls;
  std::filesystem::path config_path;
  // The update facility's settings (endpoints, pubkey), set at start and only read after.
  json::Value updater;

  Guarded<Config> config;
  Guarded<std::unordered_map<std::string, Session>> sessions;
  Guarded<std::unordered_map<std::string, Activity>> activities;
  Guarded<std::vector<Ask>> asks;
  // Under asks.lock: whose the running commands of watched Bash asks are.
  CommandClaims command_claims;
  Guarded<Rect> hit_rect;
  Guarded<std::optional<PendingUpdate>> pending_update;
  Guarded<std::optional<std::string>> update_note;
  Guarded<Usage> usage;
  // Refreshes of `usage` by start order, both under usage.lock: the last one started, and the
  // newest one that has finished (an older refresh finishing after it stores nothing).
  std::uint64_t usage_refreshes_started = 0;
  std::uint64_t usage_refresh_settled = 0;
  Guarded<std::unordered_map<std::string, WindowEntry>> windows;
  Guarded<PrMap> prs;
  // Told when a pull request is stored: the watcher thread waits on it (with prs.lock) while
  // none is known.
  std::condition_variable prs_pending;
  // The pull-request look-ups waiting for their time, run one after another by one thread
  // while any wait; `pr_refresh_wake` tells it of a new one.
  Guarded<PrRefreshes> pr_refreshes;
  std::condition_variable pr_refresh_wake;
  Guarded<Stats> stats;
  Guarded<std::optional<Media>> media;
  Guarded<BreakClock> break_clock;
  Guarded<std::optional<std::string>> answer_keys_problem;
  // The `keys` payload last sent (the keys held and taken), which the `keys` command answers:
  // a page loaded after it was sent reads it there.
  Guarded<std::string> answer_keys{{}, "{\"held\":[],\"taken\":[]}"};
  Guarded<std::optional<std::string>> ping_problem;
  Guarded<std::optional<std::string>> problem;
  // The answer keys' wake-up, once they run.
  std::atomic<platform::Wakeup*> hotkey_wakeup{nullptr};
  // The island watchdog's wake-up, once it runs: the page's box or a setting it follows changed
  // (neither has an X event of its own).
  std::atomic<platform::Wakeup*> island_wakeup{nullptr};
  // The ticker's wake-up, once it runs, and whether it is about to wait on it: set by the
  // ticker before it reads what it has to watch, taken by the first change after (wake_ticker).
  std::atomic<platform::ProcessWakeup*> ticker_wakeup{nullptr};
  std::atomic<bool> ticker_waiting{false};
  // The break thread's wake-up: a count of `break_minutes` changes, which it waits to see move.
  Guarded<std::uint64_t> break_changes;
  std::condition_variable break_wake;
  // The ping thread's wake-up: a count of the changes it follows, which it waits to see move:
  // its settings, and, while an address is set (`ping_follows_sessions`, which the thread sets
  // before it reads the sessions), a session starting or ceasing to need the user.
  Guarded<std::uint64_t> ping_changes;
  std::condition_variable ping_wake;
  std::atomic<bool> ping_follows_sessions{false};
  // The media thread's wake-up while media aren't shown: a count of `show_media` changes.
  Guarded<std::uint64_t> media_changes;
  std::condition_variable media_wake;
  Guarded<bool> connected;
};

// The window that had the focus when the island took it for a typed answer.
struct PreviousForeground {
  std::mutex lock;
  std::optional<platform::WindowId> window;
};

// Copies a part's value under its lock.
template <class T>
T read_part(const Guarded<T>& part) {
  std::lock_guard guard(part.lock);
  return part.value;
}

// Writes one line to stderr and ends the process at once (internal failures only).
[[noreturn]] void fatal(std::string_view message);

// Starts a detached worker thread with a 2 MiB stack. When the system refuses one (a limit on
// threads or memory), the work is skipped, never the program: one line on stderr naming
// `what`, and false.
bool spawn_worker(std::function<void()> body, std::string_view what = "a worker thread");

// Wakes the island watchdog to read the box and the settings again; nothing before it runs.
void wake_island_watchdog(SharedState& shared);

// Tells the ticker that what it watches may have changed (a session's turn, its Claude Code
// process, a watched ask): a signal only when it is waiting or about to, so a burst of events
// wakes it once; nothing before it runs.
void wake_ticker(SharedState& shared);

// Tells the break thread that `break_minutes` changed: it ticks at once.
void wake_break_clock(SharedState& shared);

// A thread's sleep on a count of changes (`wake_break_clock`, `wake_pings`, `wake_media`):
// until the count is no longer `seen`, or `wait_ms` have passed (no end without it); the count
// then, which the thread takes before it looks at what changed.
std::uint64_t wait_for_change(Guarded<std::uint64_t>& changes, std::condition_variable& wake,
                              std::uint64_t seen, std::optional<std::uint64_t> wait_ms);

// Tells the ping thread that its settings changed: it looks again at once.
void wake_pings(SharedState& shared);
// Tells the ping thread that a session started or ceased to need the user, or went: a signal
// only while a ping address is set.
void wake_pings_for_sessions(SharedState& shared);

// Tells the media thread that `show_media` changed: it looks again at once.
void wake_media(SharedState& shared);

// Sends the settings state to the pages and the tray through the call set-up installed
// (core/wiring.h); does nothing before set-up.
void broadcast_state(SharedState& shared);

// now_ms (the wall clock in milliseconds) is common/clock's.
// Local time minus UTC in minutes, from the clock times alone, in -720..840.
std::int64_t local_offset_minutes();
// The rule of local_offset_minutes for given local and UTC clock times.
// Exposed for the tests.
std::int64_t offset_between_clocks(int local_hour, int local_minute, int utc_hour, int utc_minute);
// "HH:MM" of the time shifted by the offset.
std::string format_local_hhmm(std::uint64_t time_ms, std::int64_t offset_minutes);
