// Xlib connections that one thread opens for itself (the island watchdog's queries, the
// answer keys' grabs). Protocol errors on them are kept for that thread to read instead of
// reaching the process-wide error handler, which GDK installs and swaps during its traps.
#pragma once
#include <X11/Xlib.h>

namespace platform::x11 {

// Opens a connection whose errors go to the calling thread's error slot; null without a
// display. Use it on the opening thread only.
Display* open_own_display();
// Waits until the server has handled every request sent so far (XSync) and returns the code
// of the first error since the last call, 0 when none; clears it.
int take_error(Display* display);
// The same without the round trip: errors already read.
int take_seen_error();

}  // namespace platform::x11
