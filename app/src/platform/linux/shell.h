// The GTK + WebKit shell's own record: one per process, touched on the main thread only
// (except `monitors`, which has its own lock).
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"
// What the shell's files implement and use: the loop and its pages, the program's windows,
// the tray, the desktop's active window and theme sounds, threads, the allocator's setting.
#include "platform/desktop.h"
#include "platform/desktop_windows.h"
#include "platform/image.h"
#include "platform/self.h"
#include "platform/shell.h"
#include "platform/threads.h"
#include "platform/tray.h"
#include "platform/windows.h"

namespace platform::shell {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t page_serial = 0;  // changes with every page load; stale replies are dropped
  // The pointer region last asked for: unset = whole window, empty box = click-through.
  std::optional<std::optional<InputBox>> input;
};

struct Shell {
  App* app = nullptr;
  ShellConfig config;
  WebKitWebContext* context = nullptr;
  std::map<std::string, Window, std::less<>> windows;
  // Views made, and their pages loading, before their windows (preload_window_page): the
  // window of the same label takes its view when it is created.
  struct Preloaded {
    WebKitWebView* view = nullptr;  // a reference of our own until its window takes it
    std::string page;
    bool transparent = false;
  };
  std::map<std::string, Preloaded, std::less<>> preloaded;
  std::map<std::string, GObject*, std::less<>> trays;  // AppIndicator by id
  std::atomic<bool> running{false};
  std::atomic<int> exit_code{0};
  std::uint64_t next_serial = 1;

  std::mutex monitors_lock;
  std::vector<Monitor> monitors;  // physical pixels, primary first
};

Shell& get();
Window* find_window(std::string_view label);
void refresh_monitors();
WebKitWebView* make_view(const std::string& label);
// Any thread: sends an event to the window `label` ("" = every window); emits of the same event
// to the same window are coalesced so that at most the newest waits, and reach the page 50 ms
// apart at least. Never blocks.
std::expected<void, std::string> deliver_coalesced(std::string_view label, std::string_view event,
                                                   std::string payload);

}  // namespace platform::shell
