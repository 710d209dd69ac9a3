// The desktop's services: default handlers, the clipboard, start at login, theme sounds and
// the user's idle time.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Opens an address (https://, http://, file://) with the desktop's default handler; returns
// once the handler has been started, without waiting for it. Any thread.
std::expected<void, std::string> open_uri(const std::string& uri);
// The same for a local file or folder given by its absolute path.
std::expected<void, std::string> open_path(const std::string& path);

// Puts the text on the desktop's clipboard. Main thread; error when there is no display.
std::expected<void, std::string> copy_to_clipboard(const std::string& text);

// Start at login: the desktop starts the program at `program_path` when the user logs in (an
// XDG autostart entry on Linux), or no longer does (already off is no error).
std::expected<void, std::string> enable_autostart(const std::string& program_path);
std::expected<void, std::string> disable_autostart();

// Plays a sound of the freedesktop theme by name ("complete"), asynchronously; silent when
// it's missing or no sound system runs (any thread).
void play_theme_sound(std::string_view name);

// Milliseconds since the last keyboard or pointer input anywhere on the desktop, through the
// calling thread's own display connection (opened at its first call, kept for the thread's
// life); 0 when there is no display or it can't say.
std::uint64_t input_idle_ms();

}  // namespace platform
