#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop_watch.h"
#include "platform/desktop_windows.h"
#include "tests/support/support.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include "platform/linux/x11.h"
#include <X11/Xatom.h>

namespace {

// A window that existed and is gone: what a query meets when a terminal closes meanwhile.
Window vanished_window() {
  Display* other = XOpenDisplay(nullptr);
  if (!other) return 0;
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(other, w);
  XSync(other, False);
  XCloseDisplay(other);
  return w;
}

// Protocol errors on the layer's connections never end the process (Xlib's default handler
// would): they fail the call that caused them and only that one.
TEST(X11Layer, ErrorsOfAVanishedWindowFailOnlyTheirCall) {
  DesktopSession x("x");
  ASSERT_TRUE(x.ok()) << x.error;
  Window gone = vanished_window();
  ASSERT_NE(gone, 0u);

  std::thread([&] {
    Display* d = platform::x11::thread_display();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(platform::x11::thread_display(), d);  // kept for the thread
    Display* elsewhere = nullptr;
    std::thread([&] { elsewhere = platform::x11::thread_display(); }).join();
    EXPECT_NE(elsewhere, d);  // every thread has its own
    Window root = DefaultRootWindow(d);

    // A read of the vanished window comes back empty and reports BadWindow.
    platform::x11::start_call(d);
    EXPECT_TRUE(platform::x11::property_items(d, gone, "_NET_WM_STATE", XA_ATOM).empty());
    EXPECT_EQ(platform::x11::call_error(d, false), BadWindow);

    // An error of a request sent before a call arrives during it but doesn't count against it.
    XMapWindow(d, gone);
    platform::x11::start_call(d);
    EXPECT_FALSE(platform::x11::property_text(d, root, XA_RESOURCE_MANAGER, XA_STRING));
    EXPECT_EQ(platform::x11::call_error(d, true), 0);
    // The call's own error still counts when an older one arrives first.
    XMapWindow(d, gone);
    platform::x11::start_call(d);
    XUnmapWindow(d, gone);
    EXPECT_EQ(platform::x11::call_error(d, true), BadWindow);

    // The platform's queries of a vanished window just fail.
    EXPECT_FALSE(platform::pointer_over_window(gone));
    EXPECT_FALSE(platform::window_covered(gone, {0, 0, 640, 480}));
    EXPECT_FALSE(platform::is_window(gone));
    platform::flash_window(gone);
    // ...and the connection still answers.
    EXPECT_TRUE(platform::pointer_position());
    platform::x11::start_call(d);
    EXPECT_EQ(platform::x11::property_items(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW).size(), 0u);
    EXPECT_EQ(platform::x11::call_error(d, true), 0);
  }).join();
}

}  // namespace
