// The null backend's desktop: what it reports, which a test sets, and what the program did to
// it, which a test reads. One desktop for the process, behind one lock; no X server, no session
// bus, no toolkit. Processes, sockets, files and outside tools stay the system's own (the
// shared POSIX part of the platform).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/desktop_watch.h"
#include "platform/desktop_windows.h"
#include "platform/keys.h"
#include "platform/media.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/wakeup.h"
#include "platform/windows.h"

namespace platform {

// The null backend's wake-up: a flag a wait takes, and a nudge to the desktop's waiters.
struct Wakeup {
  std::atomic<bool> signalled{false};
};

}  // namespace platform

namespace platform::null {

// Makes a T that lives as long as the process: what a thread opens and never closes (a desktop
// watch, key grabs, a wake-up) is still owned when a test ends, and never freed under a thread
// that holds it.
template <typename T>
T* keep_for_process() {
  static std::mutex lock;
  static auto* kept = new std::vector<std::unique_ptr<T>>;
  std::lock_guard guard(lock);
  return kept->emplace_back(std::make_unique<T>()).get();
}

// One window of the program, as the shell was asked to make it.
struct WindowRecord {
  WindowId id = 0;
  WindowPlan plan;
  bool shown = false;
  std::optional<Point> place;                    // the last move, physical pixels
  std::optional<Area> size;                      // the last resize (width, height), logical pixels
  std::optional<std::optional<InputBox>> input;  // the last input region set (none: click-through)
  bool focusable = true;
  int focused = 0;    // focus_window calls
  int presented = 0;  // present_window calls
};

struct TrayRecord {
  std::string tooltip;
  std::vector<MenuEntry> menu;
};

struct Desktop {
  // ---- What the desktop reports (a test sets these) ----
  bool display = true;  // false: no display (the clipboard, key grabs and desktop watch fail)
  std::optional<WindowId> active;  // the window manager's active window
  bool active_fullscreen = false;
  Area fullscreen_frame{0, 0, 1920, 1080};  // the full-screen window's place on the screen
  std::vector<ClientWindow> clients;  // the window manager's clients, topmost first
  bool windows_come_forward = true;  // bring_window_forward makes the window the active one
  std::optional<std::vector<Monitor>> monitors = std::vector<Monitor>{
      Monitor{.width = 1920, .height = 1080, .primary = true}};
  double scale = 1.0;
  std::optional<Point> pointer;
  std::set<WindowId> covered;  // windows that another window covers (any box)
  bool desktop_shown = false;  // "show desktop": the window manager hides all but the panels
  std::uint64_t idle_ms = 0;
  std::set<char> taken_keys;  // Ctrl+Alt keys another client holds
  // The media players; none: no session bus, with this text.
  std::optional<std::string> no_media_bus;
  std::vector<MediaPlayerInfo> players;
  bool autostart_fails = false;  // writing or removing the autostart entry fails

  // ---- Pending events, taken by the waits ----
  DesktopChanges changes;      // what wait_for_desktop reports next
  std::vector<int> presses;    // key ids pressed (only grabbed ones are reported)
  std::vector<int> lost_keys;  // key ids whose grab was lost
  std::uint64_t media_signals = 0;  // raised by every change of `players` through signal_media

  // ---- What the program did (a test reads these) ----
  std::map<std::string, WindowRecord> windows;  // by label
  std::map<std::string, TrayRecord> trays;      // by id
  std::vector<WindowId> activated, brought_forward, flashed;
  std::vector<std::string> opened_uris, opened_paths, sounds;
  std::optional<std::string> clipboard;
  std::optional<std::string> autostart;  // the program the entry starts; none when there is none
  std::map<int, char> grabbed;           // key id -> key, grabs held now
  std::map<WindowId, WindowId> island_over;  // the island -> the window it is kept over
  std::vector<WindowId> island_kept_shown;   // keep_island_shown calls
  std::set<WindowId> island_with_desktop;    // islands kept as panels on a shown desktop
  std::vector<std::pair<std::string, std::string>> media_calls;  // player, method
  int player_reads = 0;                  // reads of the players by the program
  std::optional<WindowId> watched_island;
  bool shell_running = false;            // run_shell is in its loop
  std::optional<int> exit_code;          // request_exit's code
};

// Changes the desktop under its lock and wakes every wait of the backend.
void script(const std::function<void(Desktop&)>& change);
// Reads the desktop under its lock (wakes nobody).
void peek(const std::function<void(const Desktop&)>& read);
// A copy of the whole desktop.
Desktop snapshot();
// Back to a fresh desktop (what the program did forgotten).
void reset();
// A fresh desktop for one scope (a test), and fresh again at its end.
struct FreshDesktop {
  FreshDesktop() { reset(); }
  ~FreshDesktop() { reset(); }
  FreshDesktop(const FreshDesktop&) = delete;
  FreshDesktop& operator=(const FreshDesktop&) = delete;
};
// Sets the players and tells the watchers, as MPRIS players signal a change.
void set_players(std::vector<MediaPlayerInfo> players);

// For the backend's own files: waits until `ready` (asked under the lock, where it may also
// take what it waited for) holds or `timeout_ms` have passed (negative: no end); true when it
// held. script() and wake() end the wait early.
bool wait_for(const std::function<bool(Desktop&)>& ready, int timeout_ms);
// Wakes the waits to look again (a wake-up was signalled).
void wake();
// Takes a signalled wake-up (none: nullptr); false when it isn't signalled.
bool take_wakeup(Wakeup* wakeup);

}  // namespace platform::null
