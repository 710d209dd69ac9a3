// The lookup and focus end to end, on a private Xvfb display run by openbox: a "terminal"
// process owns real X windows, and its child connects to the server port like a hook's curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "state/state.h"
#include "bridge/terminal.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

void stop(pid_t& pid, int signal = SIGKILL) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    line += c;
  }
  return line;
}

template <class F>
bool wait_for(F condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads one 32-bit property item of a window through a connection of the test's own.
std::vector<unsigned long> property(Window window, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  if (window == 0) window = DefaultRootWindow(d);
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1024, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

unsigned long active_window() {
  auto v = property(0, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return v.empty() ? 0 : v[0];
}

long wm_state(Window w) {
  auto v = property(w, "WM_STATE", AnyPropertyType);
  return v.empty() ? -1 : static_cast<long>(v[0]);
}

Window make_window(Display* d, const std::string& title) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (!title.empty()) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  }
  XMapWindow(d, w);
  return w;
}

// The "terminal": its child connects to the server port first (a hook's curl), then it
// shows an untitled window, "proj - Editor" and, on top, "other - Editor". Reports
// "<client pid> <proj window> <other window>" on `report` and waits to be killed.
[[noreturn]] void run_terminal(std::uint16_t server_port, int report) {
  int ports[2];
  if (pipe(ports) != 0) _exit(1);
  const pid_t client = fork();
  if (client == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    while (true) pause();
  }
  std::uint16_t client_port = 0;
  if (read(ports[0], &client_port, sizeof client_port) != sizeof client_port) _exit(1);

  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  make_window(d, "");
  Window proj = make_window(d, "proj - Editor");
  XSync(d, False);
  // "other" is mapped once the window manager has stacked "proj", so it ends up on top.
  wait_for([&] {
    for (auto w : property(0, "_NET_CLIENT_LIST_STACKING", XA_WINDOW))
      if (w == proj) return true;
    return false;
  });
  Window other = make_window(d, "other - Editor");
  XSync(d, False);
  std::string line = std::to_string(client) + " " + std::to_string(proj) + " " +
                     std::to_string(other) + "\n";
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
  }
}

struct X11Windows : ::testing::Test {
  DesktopSession desktop{"x,wm"};
  pid_t terminal = 0;
  int listener = -1;
  std::uint16_t server_port = 0;
  SharedState shared;

  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error;

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    server_port = ntohs(addr.sin_port);

    shared.app = platform::make_recording_app();
    shared.config.value.port = server_port;
  }

  void TearDown() override {
    stop(terminal);
    if (listener >= 0) close(listener);
  }

  // Starts the terminal and returns its report.
  void start_terminal(int& client_pid, Window& proj, Window& other) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    terminal = fork();
    if (terminal == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      run_terminal(server_port, fds[1]);
    }
    close(fds[1]);
    std::istringstream report(read_line(fds[0], 10s));
    close(fds[0]);
    unsigned long p = 0, o = 0;
    ASSERT_TRUE(report >> client_pid >> p >> o) << "the terminal didn't start";
    proj = p;
    other = o;
    ASSERT_TRUE(wait_for([&] { return platform::is_window(proj) && platform::is_window(other); }));
    ASSERT_TRUE(wait_for([&] { return active_window() == other; }));
  }

  std::vector<std::string> windows_events() {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(shared.app))
      if (e.event == "windows" && e.label == "island") out.push_back(e.payload);
    return out;
  }
};

TEST_F(X11Windows, FindsFocusesAndForgetsTheTerminalWindow) {
  int client_pid = 0;
  Window proj = 0, other = 0;
  start_terminal(client_pid, proj, other);
  if (HasFatalFailure()) return;

  // The client list sees both titled windows of the terminal, topmost first.
  auto listed = platform::list_client_windows();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, other);
  EXPECT_EQ(listed[0].title, "other - Editor");
  EXPECT_EQ(listed[0].pid, terminal);

  // Without a matching folder the terminal's topmost titled window is taken; with one, the
  // window whose title names the folder.
  const auto ancestors = platform::process_ancestors(client_pid, kMaxAncestors);
  find_session_window(shared, "s1", "elsewhere", ancestors, 10);
  EXPECT_EQ(shared.windows.value.at("s1").window, other);
  find_session_window(shared, "s1", "proj", ancestors, 20);
  const WindowEntry entry = shared.windows.value.at("s1");
  EXPECT_TRUE(entry.found);
  EXPECT_EQ(entry.window, proj);
  EXPECT_EQ(entry.checkedMs, 20u);
  EXPECT_EQ(windows_events(), (std::vector<std::string>{R"(["s1"])", R"(["s1"])"}));

  // Focus brings it forward.
  ASSERT_TRUE(focus_session(shared, "s1"));
  EXPECT_EQ(active_window(), proj);

  // A minimised window is restored and activated.
  {
    Display* d = XOpenDisplay(nullptr);
    XIconifyWindow(d, proj, DefaultScreen(d));
    XCloseDisplay(d);
  }
  ASSERT_TRUE(wait_for([&] { return wm_state(proj) == IconicState; }));
  ASSERT_TRUE(focus_session(shared, "s1"));
  EXPECT_EQ(active_window(), proj);
  EXPECT_EQ(wm_state(proj), NormalState);

  // Flashing marks the window as demanding attention.
  platform::flash_window(other);
  EXPECT_TRUE(wait_for([&] {
    Display* d = XOpenDisplay(nullptr);
    Atom demands = XInternAtom(d, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    XCloseDisplay(d);
    for (auto a : property(other, "_NET_WM_STATE", XA_ATOM))
      if (a == demands) return true;
    return false;
  }));
  windows_events();

  // The terminal goes away with its windows: focus reports it and forgets the session.
  stop(terminal);
  ASSERT_TRUE(wait_for([&] { return !platform::is_window(proj); }));
  auto result = focus_session(shared, "s1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Its window has closed");
  EXPECT_FALSE(shared.windows.value.contains("s1"));
  EXPECT_EQ(windows_events(), std::vector<std::string>{"[]"});
}

}  // namespace
