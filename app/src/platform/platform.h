// Every call into the operating system, the window system and the webview goes through
// these free functions. No GTK, X11 or WebKit type appears here; platform/linux/ implements
// them, and a Windows backend can implement the same header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Application handle -------------------------------------------------------------
// The shell's application: windows by label, events to pages, work posted to the main thread.
struct App;

// A native top-level window (an X11 window id on Linux); 0 = none.
using WindowId = std::uint64_t;

// A socket or wake-up of the system, as its readiness loop takes it: a file descriptor on Linux
// (a SOCKET or HANDLE elsewhere). kNoDescriptor = none.
using Descriptor = int;
inline constexpr Descriptor kNoDescriptor = -1;

// Sends the event to the page of the window `label` ("island", "settings"), or of every
// window when `label` is empty. Never blocks and never waits for the main thread: it posts
// and returns, so callers may emit while holding a lock. Error when the event can't be sent.
std::expected<void, std::string> emit(App* app, std::string_view label, std::string_view event,
                                      std::string payload_json);

// Posts `fn` to run on the main thread. False when it can't be posted (no running shell).
bool run_on_main(App* app, std::function<void()> fn);

// ---- Threads --------------------------------------------------------------------------
// Starts a detached thread with the given stack size. False when the system refuses.
bool spawn_thread(std::function<void()> body, std::size_t stack_bytes);

// ---- Memory -----------------------------------------------------------------------------
// How the allocator keeps freed memory: few arenas, and large blocks (a hostile request's
// body, say) go back to the system when freed instead of staying with the thread that used
// them. Called once at start, before any thread.
void keep_little_freed_memory();

// ---- The program's own file ---------------------------------------------------------
// Full path of the running program's executable (/proc/self/exe on Linux); error text when
// the system can't say.
std::expected<std::string, std::string> own_executable_path();

}  // namespace platform

// ---- Desktop shell: loop, windows, webviews, tray, sounds, X helpers -----------------
namespace platform {

// An RGBA image, 4 bytes a pixel, rows top-down.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
// Decodes a PNG; none when the bytes aren't one.
std::optional<Image> decode_png(std::string_view bytes);

// A page file the shell serves to its webviews.
struct PageFile {
  std::string bytes;
  std::string content_type;
  std::string csp;  // sent as Content-Security-Policy when not empty
};

// One command from a page. `respond` may be called from any thread, once.
struct ShellCall {
  std::string window;  // label of the calling window
  std::string name;
  std::string args_json;
  std::function<void(std::expected<std::string, std::string>)> respond;
};

struct ShellConfig {
  std::string scheme = "quellstow";                                  // pages load from scheme://localhost/
  std::function<std::optional<PageFile>(std::string_view path)> serve;  // main thread
  std::function<void(ShellCall)> on_command;                         // main thread
  std::function<void(std::string_view item_id)> on_menu;             // main thread
  std::optional<Image> icon;                                         // default window icon
  bool automation = false;  // views controlled by WebDriver (tests)
};

// Starts the toolkit and the web context; the handle lives as long as the process.
std::expected<App*, std::string> create_shell(ShellConfig config);
// Runs the loop on this thread. `setup` runs once on the loop's start, before anything
// else; closing windows, the last one included, never ends the loop: only request_exit.
int run_shell(App* app, std::function<std::expected<void, std::string>()> setup);
// Asks the loop to end with `code`; false when no loop runs.
bool request_exit(App* app, int code);

// Main thread only, from here to the end of the window functions.
struct WindowPlan {
  std::string label;
  std::string title;
  std::string page = "index.html";
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool decorated = true;
  bool transparent = false;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool centered = false;
};
std::expected<WindowId, std::string> create_window(App* app, const WindowPlan& want);
// Makes the view of a window that is created later and starts loading its page now, so that
// its web process starts while the program sets up; create_window with the same label takes
// that view. Nothing happens when such a view or window exists already.
void preload_window_page(App* app, const WindowPlan& want);
bool has_window(App* app, std::string_view label);
std::optional<WindowId> window_id(App* app, std::string_view label);
std::expected<void, std::string> show_window(App* app, std::string_view label);
std::expected<void, std::string> hide_window(App* app, std::string_view label);
// Unminimizes, shows and focuses; false when there is no such window.
bool present_window(App* app, std::string_view label);
void destroy_window(App* app, std::string_view label);
// Physical pixels.
std::expected<void, std::string> move_window(App* app, std::string_view label, int x, int y);
// Pointer input: none (click-through), or only inside the box (logical pixels of the page).
struct InputBox {
  double x = 0, y = 0, w = 0, h = 0;
};
std::expected<void, std::string> set_input_region(App* app, std::string_view label,
                                                  std::optional<InputBox> box);
void set_focusable(App* app, std::string_view label, bool on);
void focus_window(App* app, std::string_view label);

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
  bool primary = false;
};
std::optional<Monitor> primary_monitor(App* app);

// The tray icon's menu, as plain data.
struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children;
  bool operator==(const MenuEntry&) const = default;
};
std::expected<void, std::string> create_tray(App* app, std::string_view id, const Image& icon,
                                             std::string_view tooltip,
                                             const std::vector<MenuEntry>& menu);
// False when there is no such icon.
bool set_tray_menu(App* app, std::string_view id, const std::vector<MenuEntry>& menu);

// The window manager's active window (any thread), and handing it the focus back.
std::optional<WindowId> active_window();
void activate_window(WindowId window);
// The active window is full screen: _NET_WM_STATE_FULLSCREEN, or it covers its monitor
// without being maximized. False whenever a query fails (any thread).
bool active_window_fullscreen();

// Plays a sound of the freedesktop theme by name ("complete"), asynchronously; silent when
// it's missing or no sound system runs (any thread).
void play_theme_sound(std::string_view name);

}  // namespace platform

namespace platform {
// Runs `body` on a new thread with the given stack and waits for it; false when the thread
// can't be started.
bool run_thread_and_wait(std::function<void()> body, std::size_t stack_bytes);
}  // namespace platform

// ---- The island watchdog's view of the desktop (platform/linux/x11_island.cpp) ---------
// Each thread that asks gets an X connection of its own: nothing here waits for the main
// thread, and a window that vanishes meanwhile only fails the query.
namespace platform {
struct Point {
  int x = 0, y = 0;
};
// The pointer on the screen and the window's top-left corner, physical pixels, in one round
// trip; none when either can't be had (no such window, the pointer on another screen).
struct PointerOverWindow {
  Point pointer;
  Point window;
};
std::optional<PointerOverWindow> pointer_over_window(WindowId window);
// The pointer on the screen, physical pixels.
std::optional<Point> pointer_position();
// The scale factor of the program's windows (1 until the shell knows better). Any thread.
double window_scale(App* app);
// The monitors as the display server lists them (RandR), physical pixels, in its order; at
// most one is marked primary. None when the query fails.
std::optional<std::vector<Monitor>> list_monitors(App* app);
// A box on the screen, physical pixels, right and bottom edges excluded.
struct ScreenBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};
// Is some window stacked above `window` (the window manager's stacking order) mapped and
// viewable, neither kept above others nor hidden, neither full screen nor a dock or a
// notification (window managers stack those above everything by their own rules), with a
// frame that strictly overlaps `box`? False when the window isn't managed or a query fails.
bool window_covered(WindowId window, ScreenBox box);

// What the watchdog waits for instead of looking on a clock: an X connection of its thread's
// own that reports the pointer and the island, the window manager's windows and the monitors.
struct DesktopWatch;
// Fails without a display or without XInput 2.1 (raw input events on the root window).
std::expected<DesktopWatch*, std::string> open_desktop_watch();
// Reports the pointer's crossings and moves over `window` (its input shape decides where that
// is) and the window's own moves; replaces the window watched before.
void watch_island(DesktopWatch* watch, WindowId window);
struct DesktopChanges {
  // A pointer device moved or a button was pressed, anywhere. A program that warps the pointer
  // moves no device: only the windows it crosses hear of it.
  bool input = false;
  // The pointer entered, left or moved over the watched window, or the window moved or changed.
  bool island = false;
  // The stacking order, the active window or its state, or a top-level window's place, size or
  // mapping changed.
  bool windows = false;
  bool monitors = false;  // RandR: screens, outputs or monitors changed
  bool woken = false;     // the wake-up given to wait_for_desktop was signalled (now cleared)
  bool closed = false;    // the connection broke: nothing more will come
};
// Waits up to `timeout_ms` (-1: as long as it takes, 0: only what has come already), or until
// `wakeup` (a make_wakeup, or kNoDescriptor) is signalled, and returns everything that came
// meanwhile.
DesktopChanges wait_for_desktop(DesktopWatch* watch, int timeout_ms,
                                Descriptor wakeup = kNoDescriptor);
// Names the calling thread as the system's process tables show it (at most 15 bytes).
void name_this_thread(const char* name);
}  // namespace platform

// ---- Global keys: the answer keys (platform/linux/x11_keys.cpp) -----------------------
namespace platform {
// An X connection of the calling thread's own on which Ctrl+Alt keys are grabbed on the
// root window; used by that one thread.
struct KeyGrabs;
std::expected<KeyGrabs*, std::string> open_key_grabs();
// Grabs Ctrl+Alt+`key` ('A' to 'Z', '0' to '9'), under every Caps Lock and Num Lock state,
// and reports its presses as `id`. False when another client holds the combination.
bool grab_ctrl_alt_key(KeyGrabs* grabs, int id, char key);
void release_ctrl_alt_key(KeyGrabs* grabs, int id);
// A wake-up that any thread may signal and one thread waits for (an eventfd).
std::expected<Descriptor, std::string> make_wakeup();
void signal_wakeup(Descriptor wakeup);
struct KeyWait {
  std::vector<int> pressed;  // ids, one per press: a held key's repeats are dropped
  std::vector<int> lost;     // ids whose grab failed after a keyboard map change: not held now
  bool woken = false;        // the wake-up was signalled (and is cleared now)
  bool closed = false;       // the X connection is gone: nothing more will come
};
// Waits for presses of grabbed keys, lost grabs or the wake-up, whichever comes first.
KeyWait wait_for_keys(KeyGrabs* grabs, Descriptor wakeup);
}  // namespace platform

// ---- Processes and terminal windows ----------------------------------------------------
namespace platform {

// One process as /proc/<pid>/stat tells it. `start_ticks` is its start time in clock ticks
// since boot: a later start means a younger process.
struct ProcessStat {
  int pid = 0;
  int parent = 0;
  std::string name;
  std::uint64_t start_ticks = 0;
};

std::optional<ProcessStat> read_process(int pid);

// The user's own process that holds the client end of that loopback connection.
std::optional<int> tcp_client_process(std::uint16_t client_port, std::uint16_t server_port);

// The process and its ancestors, the process first, at most `limit` of them. The walk ends
// at init (not listed), at a process already listed, at one that can't be read, and at a
// parent that started after its child (its id now names another process).
std::vector<ProcessStat> process_ancestors(
    int pid, std::size_t limit,
    const std::function<std::optional<ProcessStat>(int)>& read = read_process);

// The children of a process, those of every thread of it, in no set order; empty when it has
// none or can't be read.
std::vector<ProcessStat> process_children(int pid);
// A process's arguments (its argv); none when they can't be read (gone, another user's).
std::optional<std::vector<std::string>> process_arguments(int pid);
// The process still runs under that id: its start time is the one given, and it has not
// ended (a zombie waiting to be reaped has).
bool same_process(const ProcessStat& process);

// A watch on one running process that becomes ready once the process has ended (a pidfd on
// Linux). Error when it has ended already, when its id names another process by now (another
// start time), or when the system can't watch processes. close_descriptor ends the watch.
std::expected<Descriptor, std::string> watch_process(const ProcessStat& process);
// Waits at most `timeout_ms` for any of the watched processes to end; the indexes of the
// watches whose process has ended (empty after the time-out). Never waits for a negative time.
std::vector<std::size_t> wait_for_process_ends(const std::vector<Descriptor>& watches,
                                               int timeout_ms);

// The full Unicode lower-case mapping of a UTF-8 text (invalid bytes become U+FFFD).
std::string lowercase(std::string_view text);
// The full Unicode upper-case mapping (one character may become several: "ß" gives "SS").
std::string uppercase(std::string_view text);

// A managed top-level window that could be a terminal: not withdrawn (a minimised one
// counts), not transient for another, not a desktop or dock, owned by a process of this
// machine. `title` is _NET_WM_NAME, else WM_NAME, in UTF-8.
struct ClientWindow {
  WindowId id = 0;
  int pid = 0;
  std::string title;
};
// The window manager's clients, topmost first; empty without a display.
std::vector<ClientWindow> list_client_windows();
// The window is still one of the window manager's clients.
bool is_window(WindowId window);
// Asks the window manager to activate the window (restoring it when minimised) and reports
// whether it became the active window within a short wait (any thread).
bool bring_window_forward(WindowId window);
// Marks the window as demanding attention; the window manager clears it on activation.
void flash_window(WindowId window);
}  // namespace platform

// ---- Loopback sockets (hook server) ----------------------------------------------------
namespace platform {

// A listening TCP socket on 127.0.0.1:`port` (0 picks a free port), non-blocking and
// close-on-exec; its descriptor, or the system's error text.
std::expected<Descriptor, std::string> listen_loopback(std::uint16_t port, int backlog);

struct Accepted {
  Descriptor fd = kNoDescriptor;  // the new connection, non-blocking and close-on-exec
  std::uint16_t peer_port = 0;  // the client's port, when the connection is IPv4 (else 0)
  bool would_block = false; // nothing is waiting
  std::string error;        // the system's error text otherwise
};
// Takes one waiting connection from a listening socket.
Accepted accept_connection(Descriptor listener);
// Closes a descriptor that could not be handed to its owner.
void close_descriptor(Descriptor fd);
// Raises this process's soft limit of open descriptors to its hard limit; the soft limit in
// force afterwards (0 when it can't be learnt, UINT64_MAX when there is none).
std::uint64_t raise_descriptor_limit();

}  // namespace platform

// ---- Desktop: default handlers, clipboard, login start, media players ------------------
#include <memory>
#include <optional>

namespace platform {

// Opens an address (https://, http://, file://) with the desktop's default handler; returns
// once the handler has been started, without waiting for it. Any thread.
std::expected<void, std::string> open_uri(const std::string& uri);
// The same for a local file or folder given by its absolute path.
std::expected<void, std::string> open_path(const std::string& path);

// Puts the text on the desktop's clipboard. Main thread; error when there is no display.
std::expected<void, std::string> copy_to_clipboard(const std::string& text);

// Start at login: writes the XDG autostart entry com.quellstow.app.desktop that starts the
// program at `program_path`, or removes it (an absent entry is no error).
std::expected<void, std::string> write_autostart_entry(const std::string& program_path);
std::expected<void, std::string> remove_autostart_entry();
// The autostart entry's path: $XDG_CONFIG_HOME/autostart/... (default ~/.config/autostart/...).
std::expected<std::string, std::string> autostart_entry_path();

// MPRIS media players on the session bus. Every call gives up after `timeout_ms`, so a
// player (or a bus) that never answers holds nobody up for longer.
struct MediaBus;  // a session-bus connection of the caller's own
std::expected<std::shared_ptr<MediaBus>, std::string> open_media_bus(int timeout_ms);
// The connection was lost (the bus went away): open another.
bool media_bus_closed(MediaBus& bus);

// One player as its org.mpris.MediaPlayer2.Player properties describe it.
struct MediaPlayerInfo {
  std::string name;                  // its bus name, org.mpris.MediaPlayer2.*
  std::string status;                // PlaybackStatus: "Playing", "Paused", "Stopped"; "" unknown
  std::string title;                 // xesam:title
  std::vector<std::string> artists;  // xesam:artist
  std::int64_t length_us = 0;        // mpris:length; 0 unknown
  std::string art_url;               // mpris:artUrl
  std::int64_t position_us = 0;      // Position
  std::uint64_t read_at_ms = 0;      // wall clock (epoch ms) when these were read
};
// Every player on the bus, asked all at once; one that doesn't answer in time is left out.
std::expected<std::vector<MediaPlayerInfo>, std::string> read_media_players(MediaBus& bus,
                                                                            int timeout_ms);
// Calls Previous, PlayPause or Next on the player and waits for its reply.
std::expected<void, std::string> media_player_call(MediaBus& bus, const std::string& player,
                                                   const char* method, int timeout_ms);

// The media watcher's own view of the players: one session-bus connection, kept, that follows
// them by their signals (a player joining or leaving the bus, its properties changing, a seek)
// on a main context of the calling thread's own, so nothing is asked while nothing changes.
// Used by one thread only, the one that opened it.
struct MediaWatcher;
std::expected<std::shared_ptr<MediaWatcher>, std::string> open_media_watcher(int timeout_ms);
// The connection was lost (the bus went away): open another.
bool media_watcher_closed(MediaWatcher& watcher);
// Takes in the signals that came, reads the players that joined or changed since the last call
// (all at once, each given `timeout_ms`), and gives every player as last read. A player that
// didn't answer is left out until it signals a change. Error when the bus can't list them.
std::expected<std::vector<MediaPlayerInfo>, std::string> watched_media_players(MediaWatcher& watcher,
                                                                               int timeout_ms);
// Sleeps until a player signals a change or `wait_ms` have passed; true when one did.
bool wait_for_media_signal(MediaWatcher& watcher, int wait_ms);

}  // namespace platform

// ---- The per-user install (platform/linux/install.cpp) ----------------------------------
// Installed, the programs live in <root>/<version>/ (root: ~/.local/lib/quellstow) and
// <root>/current is a link to the version folder in use.
namespace platform {

// One entry of a package to write: paths are relative and already checked.
struct TreeEntry {
  enum class Kind { File, Folder, Link };
  Kind kind = Kind::File;
  std::string path;
  std::string data;  // a file's bytes, a link's target
  unsigned mode = 0644;
};

// The root of the install that `program` (a resolved path) belongs to: its folder's parent,
// when that holds a link "current" to the program's folder. Error text otherwise.
std::expected<std::string, std::string> install_root_of(const std::string& program);
// The same for the running program.
std::expected<std::string, std::string> own_install_root();
// The running program's path as other programs should name it: <root>/current/<name> when it
// runs from an install, else its own path; the program next to it when `name` is given.
std::expected<std::string, std::string> stable_program_path(std::string_view name = {});

// Unpacks gzip-compressed bytes (with the system's gzip, found as find_program finds it); an error when they aren't a whole
// gzip stream or unpack to more than `max_bytes`.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t max_bytes);

// Writes the entries into a new folder beside <root>/<version> and moves it there in one step
// (replacing an older copy of that version), then points <root>/current at it by renaming a
// new link over the old one. Before the link is swapped nothing of <root> has changed but
// <root>/<version> for a version that isn't the current one.
std::expected<void, std::string> install_tree(const std::string& root, std::string_view version,
                                              const std::vector<TreeEntry>& entries);

// Starts `program` (no arguments, this process's environment, a session of its own) once
// this process has ended. Returns at once; the caller ends the process.
std::expected<void, std::string> start_after_exit(const std::string& program);

}  // namespace platform

// ---- Outside tools (platform/linux/tools.cpp) -------------------------------------------
#include <chrono>
#include <utility>

namespace platform {

struct ToolRun {
  bool started = false;    // false: the program couldn't be found or started
  bool timed_out = false;  // ran past the limit: its whole process group was killed
  bool io_error = false;   // reading its outputs failed
  int exit_code = -1;      // its exit status; -1 when it ended by a signal
  std::string out;         // standard output, at most `max_output` bytes
  std::string err;         // standard error, at most `max_output` bytes
};

// Runs `program`, found by its bare name on PATH (absolute entries only, so the folder can't
// supply it), with `args`, in `folder`, with this program's environment plus `extra_env`,
// standard input from the null device, in a process group of its own. Both outputs are read
// side by side to their ends; bytes past `max_output` are read and dropped. Past `limit` the
// whole group gets SIGKILL. The child is always reaped before this returns.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& folder,
                 const std::vector<std::pair<std::string, std::string>>& extra_env,
                 std::chrono::milliseconds limit, std::size_t max_output);

// The program file that `name` (a bare name) names through PATH, searching its absolute
// entries only; none when no such executable file is there.
std::optional<std::string> find_program(const std::string& name);

}  // namespace platform

// ---- Input idle time (platform/linux/idle.cpp) -------------------------------------------
namespace platform {
// Milliseconds since the last keyboard or pointer input anywhere on the desktop, through the
// calling thread's own display connection (opened at its first call, kept for the thread's
// life); 0 when there is no display or it can't say.
std::uint64_t input_idle_ms();
}  // namespace platform
