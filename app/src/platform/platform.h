// Every call into the operating system, the window system and the webview goes through
// these free functions. No GTK, X11 or WebKit type appears here; platform/linux/ implements
// them, and a Windows backend can implement the same header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Application handle -------------------------------------------------------------
// The shell's application: windows by label, events to pages, work posted to the main thread.
struct App;

// A native top-level window (an X11 window id on Linux); 0 = none.
using WindowId = std::uint64_t;

// Sends the event to the page of the window `label` ("island", "settings"), or of every
// window when `label` is empty. Never blocks and never waits for the main thread: it posts
// and returns, so callers may emit while holding a lock. Error when the event can't be sent.
std::expected<void, std::string> emit(App* app, std::string_view label, std::string_view event,
                                      std::string payload_json);

// Posts `fn` to run on the main thread. False when it can't be posted (no running shell).
bool run_on_main(App* app, std::function<void()> fn);

// For tests: an application with no windows that records every emitted event and runs
// posted work at once on the posting thread.
App* make_recording_app();
struct Emitted {
  std::string label;
  std::string event;
  std::string payload;
};
std::vector<Emitted> take_emitted(App* app);

// ---- Threads --------------------------------------------------------------------------
// Starts a detached thread with the given stack size. False when the system refuses.
bool spawn_thread(std::function<void()> body, std::size_t stack_bytes);

// ---- The program's own file ---------------------------------------------------------
// Full path of the running program's executable (/proc/self/exe on Linux); error text when
// the system can't say.
std::expected<std::string, std::string> own_executable_path();

}  // namespace platform
