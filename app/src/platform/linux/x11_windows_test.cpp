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

#include "core/state.h"
#include "bridge/terminal.h"
#include "platform/null/recording.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Starts a program that dies with the test; its output goes nowhere.
pid_t start(std::vector<std::string> argv, int death_signal = SIGKILL) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, death_signal);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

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
// "<client port> <proj window> <other window>" on `report` and waits to be killed.
[[noreturn]] void run_terminal(std::uint16_t server_port, int report) {
  int ports[2];
  if (pipe(ports) != 0) _exit(1);
  if (fork() == 0) {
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
  std::this_thread::sleep_for(200ms);  // map in this order, so "other" ends up on top
  Window other = make_window(d, "other - Editor");
  XSync(d, False);
  std::string line = std::to_string(client_port) + " " + std::to_string(proj) + " " +
                     std::to_string(other) + "\n";
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
  }
}

struct X11Windows : ::testing::Test {
  pid_t xvfb = 0, wm = 0, terminal = 0;
  int listener = -1;
  std::uint16_t server_port = 0;
  SharedState shared;

  void SetUp() override {
    ASSERT_TRUE(on_path("Xvfb")) << "Xvfb isn't installed (scripts/install-deps)";
    ASSERT_TRUE(on_path("openbox")) << "openbox isn't installed (scripts/install-deps)";
    ASSERT_TRUE(start_xvfb()) << "Xvfb didn't start";
    wm = start({"openbox", "--sm-disable"});
    ASSERT_TRUE(wait_for_window_manager()) << "openbox didn't start";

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

  // Xvfb on a display number of its own: Xvfb takes /tmp/.X<n>-lock atomically and writes
  // its pid there, so a server that holds the lock with our pid is ours. (-displayfd would
  // pick a number without taking the lock, which other programs' servers rely on.)
  bool start_xvfb() {
    for (int attempt = 0; attempt < 30; ++attempt) {
      int number = 300 + (getpid() + attempt * 37) % 3000;
      std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      xvfb = start({"Xvfb", ":" + std::to_string(number), "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp", "-noreset"},
                   SIGTERM);
      bool ours = wait_for([&] {
        if (waitpid(xvfb, nullptr, WNOHANG) == xvfb) {
          xvfb = 0;
          return true;
        }
        std::ifstream in(lock);
        long owner = 0;
        return in >> owner && owner == xvfb;
      }, 10s);
      if (!ours || xvfb == 0) {
        stop(xvfb, SIGTERM);
        continue;
      }
      setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
      if (wait_for([] {
            Display* d = XOpenDisplay(nullptr);
            if (d) XCloseDisplay(d);
            return d != nullptr;
          }))
        return true;
      stop(xvfb, SIGTERM);
    }
    return false;
  }

  // A window manager may drop what was mapped while it was starting up, so it is ready once
  // it manages a probe window (mapped again until it does).
  bool wait_for_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    bool managed = false;
    for (int attempt = 0; attempt < 20 && !managed; ++attempt) {
      XMapWindow(d, probe);
      XSync(d, False);
      managed = wait_for([&] {
        for (auto w : property(0, "_NET_CLIENT_LIST", XA_WINDOW))
          if (w == probe) return true;
        return false;
      }, 1s);
    }
    XDestroyWindow(d, probe);
    XCloseDisplay(d);
    return managed && wait_for([] { return property(0, "_NET_CLIENT_LIST", XA_WINDOW).empty(); });
  }

  void TearDown() override {
    stop(terminal);
    stop(wm);
    stop(xvfb, SIGTERM);  // so that it removes its lock file
    if (listener >= 0) close(listener);
  }

  // Starts the terminal and returns its report.
  void start_terminal(std::uint16_t& client_port, Window& proj, Window& other) {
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
    ASSERT_TRUE(report >> client_port >> p >> o) << "the terminal didn't start";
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
  std::uint16_t client_port = 0;
  Window proj = 0, other = 0;
  start_terminal(client_port, proj, other);
  if (HasFatalFailure()) return;

  // The client list sees both titled windows of the terminal, topmost first.
  auto listed = platform::list_client_windows();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, other);
  EXPECT_EQ(listed[0].title, "other - Editor");
  EXPECT_EQ(listed[0].pid, terminal);

  // Without a matching folder the terminal's topmost titled window is taken; with one, the
  // window whose title names the folder.
  find_session_window(shared, "s1", {{"cwd", "/home/ann/elsewhere"}}, client_port, 10);
  EXPECT_EQ(shared.windows.value.at("s1").window, other);
  find_session_window(shared, "s1", {{"cwd", "/home/ann/Proj/"}}, client_port, 20);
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
