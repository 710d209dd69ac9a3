// The application handle: events to the pages of its windows and work posted to the main
// thread. Both may be called from any thread.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The shell's application: windows by label, events to pages, work posted to the main thread.
struct App;

// Sends the event to the page of the window `label` ("island", "settings"), or of every
// window when `label` is empty. Never blocks and never waits for the main thread: it posts
// and returns, so callers may emit while holding a lock. Error when the event can't be sent.
std::expected<void, std::string> emit(App* app, std::string_view label, std::string_view event,
                                      std::string payload_json);

// Posts `fn` to run on the main thread. False when it can't be posted (no running shell).
bool run_on_main(App* app, std::function<void()> fn);

}  // namespace platform
