// The one way into Xlib outside GTK: connections, the protocol-error policy, atoms and
// properties, and EWMH client messages. GTK keeps its own connection on the main thread;
// everything else that talks to the X server (the active window, the terminal windows, the
// island watchdog, the answer keys, idle time) goes through here, from any thread.
//
// Connections: each thread has one of its own (thread_display), opened at its first use and
// closed when the thread ends, so no connection is ever shared and Xlib needs no locking. The
// answer keys, which wait on a connection's descriptor, open a dedicated one (open_display).
//
// Errors: every protocol error on a connection opened here goes to a hook of that connection
// and never reaches the process-wide handler (which GDK swaps in and out during its traps on
// the main thread, and whose default ends the process). A call marks where its requests start
// (start_call) and asks for the first error they caused (call_error): a window that vanished
// meanwhile fails only the call that touched it.
#pragma once
#include <X11/Xlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

// The calling thread's connection; null while there is no display (the next call tries
// again, since the X server may start later).
Display* thread_display();
// A connection for one thread's own use outside thread_display, under the same error policy;
// null without a display.
Display* open_display();
// Closes a connection from open_display.
void close_display(Display* display);

// From here on the first protocol error of a request sent on `display` is kept; errors of
// earlier requests no longer count.
void start_call(Display* display);
// The code of the first protocol error caused by a request sent since start_call, 0 when
// none. With `wait`, the server first handles every request sent so far (one round trip);
// without it, only errors already read count.
int call_error(Display* display, bool wait);

Atom atom(Display* display, const char* name);

// The 32-bit items of a property (CARDINAL, WINDOW, ATOM, WM_STATE, ...), which Xlib hands over
// as longs; empty when it is missing, of another type or format, or the window is gone.
std::vector<unsigned long> property_items(Display* display, Window window, Atom name, Atom type);
std::vector<unsigned long> property_items(Display* display, Window window, const char* name,
                                          Atom type);
// Its first item.
std::optional<unsigned long> property_item(Display* display, Window window, Atom name, Atom type);
// An 8-bit text property of that type (UTF8_STRING); none when missing or empty.
std::optional<std::string> property_text(Display* display, Window window, Atom name, Atom type);

// The window manager's active window (_NET_ACTIVE_WINDOW on the root); none when unset.
std::optional<Window> active_window(Display* display);
// Sends an EWMH client message about `window` to the root window, where the window manager
// takes it, and flushes.
void send_client_message(Display* display, Window window, const char* type,
                         std::initializer_list<long> data);

}  // namespace platform::x11
