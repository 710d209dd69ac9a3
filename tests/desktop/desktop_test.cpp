// The real program on a real (virtual) desktop: Xvfb + openbox + xcompmgr + a session bus,
// started here on a free display and ended by pid. Windows are checked with xwininfo, xprop
// and xdotool, the tray menu through its D-Bus menu, the page through WebKitWebDriver.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// ---- Processes ----------------------------------------------------------------------------

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // the child's stdout when asked for
};

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& log_file, bool pipe_stdout = false) {
  int fds[2] = {-1, -1};
  if (pipe_stdout && pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    int log = open(log_file.empty() ? "/dev/null" : log_file.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pipe_stdout) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else {
      dup2(log, 1);
    }
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipe_stdout) close(fds[1]);
  return {pid, fds[0]};
}

// Ends a process we started: SIGTERM, then SIGKILL after 3 s. Returns its wait status.
int stop(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  kill(pid, SIGTERM);
  for (int i = 0; i < 60; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// Runs a helper program to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
  Spawned p = spawn(argv, {}, "", true);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(p.out_fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(p.out_fd);
  int status;
  waitpid(p.pid, &status, 0);
  return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

std::uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

bool port_listens(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- The desktop: one per test binary ----------------------------------------------------

struct DesktopSession {
  std::string display;
  std::string bus;
  std::vector<pid_t> pids;  // Xvfb, dbus-daemon, openbox, xcompmgr
  fs::path dir;
};
DesktopSession* desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    desktop = new DesktopSession;
    char tmpl[] = "/tmp/qs-desktop-XXXXXX";
    desktop->dir = mkdtemp(tmpl);
    for (int n = 90 + getpid() % 50; n < 400; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      std::string display = ":" + std::to_string(n);
      Spawned x = spawn({"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
                        (desktop->dir / "xvfb.log").string());
      bool up = wait_until([&] {
        int status;
        if (waitpid(x.pid, &status, WNOHANG) == x.pid) return true;  // died: try the next
        return fs::exists("/tmp/.X11-unix/X" + std::to_string(n));
      }, 10s);
      if (up && kill(x.pid, 0) == 0 && fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        desktop->display = display;
        desktop->pids.push_back(x.pid);
        break;
      }
      stop(x.pid);
    }
    ASSERT_FALSE(desktop->display.empty()) << "no free display for Xvfb";
    setenv("DISPLAY", desktop->display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Helpers started by these tests must not reach the user's own desktop.
    unsetenv("WAYLAND_DISPLAY");

    Spawned bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {},
                        (desktop->dir / "dbus.log").string(), true);
    std::string address;
    char c;
    while (read(bus.out_fd, &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    desktop->pids.push_back(bus.pid);
    desktop->bus = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    desktop->pids.push_back(spawn({"openbox"}, {}, (desktop->dir / "openbox.log").string()).pid);
    wait_until([] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; }, 10s);
    desktop->pids.push_back(spawn({"xcompmgr"}, {}, (desktop->dir / "xcompmgr.log").string()).pid);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override {
    if (!desktop) return;
    for (auto it = desktop->pids.rbegin(); it != desktop->pids.rend(); ++it) stop(*it);
    std::error_code ec;
    fs::remove_all(desktop->dir, ec);
  }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// ---- X windows ----------------------------------------------------------------------------

struct XWindow {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

// Top-level client windows of the program whose title is exactly `title`.
std::vector<XWindow> windows_titled(const std::string& title) {
  std::vector<XWindow> out;
  std::string tree = run({"xwininfo", "-root", "-tree"});
  std::regex line("(0x[0-9a-f]+) \"([^\"]*)\": \\(\"quellstow\" \"Quellstow\"\\)\\s+(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+?(-?\\d+)\\+?(-?\\d+)");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    if ((*it)[2] != title) continue;
    XWindow w{(*it)[1], std::stoi((*it)[5]), std::stoi((*it)[6]), std::stoi((*it)[3]), std::stoi((*it)[4])};
    if (w.w > 1 && w.h > 1 && w.w != 10) out.push_back(w);  // not GTK's hidden leader window
  }
  return out;
}

// The island once it is shown and the window manager has taken it.
std::optional<XWindow> island() {
  for (auto& w : windows_titled("Quellstow")) {
    std::string props = run({"xprop", "-id", w.id, "WM_WINDOW_ROLE", "_NET_WM_STATE"});
    if (props.find("\"island\"") == std::string::npos ||
        props.find("_NET_WM_STATE(ATOM)") == std::string::npos)
      continue;
    std::string info = run({"xwininfo", "-id", w.id});
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    std::smatch x, y;
    std::regex_search(info, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)"));
    std::regex_search(info, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"));
    if (x.empty() || y.empty()) continue;
    w.x = std::stoi(x[1]);
    w.y = std::stoi(y[1]);
    return w;
  }
  return std::nullopt;
}

// ---- Pixels of the screen ------------------------------------------------------------------

// The composited screen at the top centre: the island's window (480x400 at x 720) with a strip
// of bare desktop on each side. Kept as build/test-artifacts/<name>.png and read back as RGB.
struct Shot {
  static constexpr int kLeft = 700, kWidth = 520, kHeight = 400;
  std::string name;
  std::string rgb;
  int at(int x, int y, int c) const {
    return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c]);
  }
  bool valid() const { return rgb.size() == static_cast<std::size_t>(kWidth) * kHeight * 3; }
};

Shot shoot(const std::string& name) {
  fs::create_directories(QS_ARTIFACTS_DIR);
  std::string png = std::string(QS_ARTIFACTS_DIR) + "/" + name + ".png";
  run({"import", "-window", "root", "-crop",
       std::to_string(Shot::kWidth) + "x" + std::to_string(Shot::kHeight) + "+" + std::to_string(Shot::kLeft) + "+0",
       "+repage", png});
  return {name, run({"convert", png, "-depth", "8", "rgb:-"})};
}

struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};

// Where the island's body is: its background is pure black, and nothing else on this
// desktop is.
Box black_box(const Shot& s) {
  Box b{Shot::kWidth, Shot::kHeight, -1, -1};
  for (int y = 0; y < Shot::kHeight; ++y)
    for (int x = 0; x < Shot::kWidth; ++x)
      if (s.at(x, y, 0) <= 8 && s.at(x, y, 1) <= 8 && s.at(x, y, 2) <= 8) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

bool shows(const Shot& s, int w, int h) {
  Box b = black_box(s);
  return s.valid() && std::abs(b.w() - w) <= 2 && std::abs(b.h() - h) <= 2;
}

// The island shows a w x h body at the top centre, and nothing else: every pixel beyond the
// reach of its shadow is the bare desktop's, and the shadow is no darker than one layer of
// the page's own (black at 28 % opacity, 24 px blur, 6 px down).
void expect_clean(const Shot& s, int w, int h) {
  SCOPED_TRACE(s.name);
  ASSERT_TRUE(s.valid()) << "no screenshot";
  int bg[3] = {s.at(5, 200, 0), s.at(5, 200, 1), s.at(5, 200, 2)};
  Box body = black_box(s);
  EXPECT_NEAR(body.w(), w, 2) << "the island's black body is " << body.w() << "x" << body.h();
  EXPECT_NEAR(body.h(), h, 2) << "the island's black body is " << body.w() << "x" << body.h();
  EXPECT_NEAR((body.x0 + body.x1) / 2.0, 20 + 240, 2) << "the body isn't at the top centre";
  int stray = 0, darkest = 255;
  std::string first;
  for (int y = 0; y < Shot::kHeight; ++y)
    for (int x = 0; x < Shot::kWidth; ++x) {
      bool in_body = x >= body.x0 && x <= body.x1 && y >= body.y0 && y <= body.y1;
      bool in_reach = x >= body.x0 - 32 && x <= body.x1 + 32 && y <= body.y1 + 36;
      if (in_body) continue;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(s.at(x, y, c) - bg[c]));
      bool fringe = x >= body.x0 - 2 && x <= body.x1 + 2 && y <= body.y1 + 2;  // anti-aliased edge
      if (in_reach) {
        if (!fringe)
          for (int c = 0; c < 3; ++c) darkest = std::min(darkest, s.at(x, y, c) - bg[c]);
      } else if (diff > 2) {
        if (stray++ == 0)
          first = std::to_string(x + Shot::kLeft) + "," + std::to_string(y) + " reads " +
                  std::to_string(s.at(x, y, 0)) + "," + std::to_string(s.at(x, y, 1)) + "," +
                  std::to_string(s.at(x, y, 2));
      }
    }
  EXPECT_EQ(stray, 0) << "pixels beyond the island that aren't the desktop's, the first at " << first
                      << " (desktop " << bg[0] << "," << bg[1] << "," << bg[2] << ")";
  // One layer of the shadow darkens the desktop by 28 % at most; repaints that add up go further.
  EXPECT_GE(darkest, -(bg[0] * 28 + 99) / 100 - 3) << "the shadow is darker than the page's own";
}

// ---- The tray menu over D-Bus --------------------------------------------------------------

std::string bus_name_of(pid_t pid) {
  std::string names = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.ListNames"});
  std::regex name("':1\\.\\d+'");
  for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
    std::string n = it->str().substr(1, it->str().size() - 2);
    std::string owner = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", n});
    if (owner.find("uint32 " + std::to_string(pid) + ",") != std::string::npos) {
      std::string menu = run({"gdbus", "introspect", "--session", "--dest", n, "--object-path",
                              "/org/ayatana/NotificationItem/quellstow_main/Menu"});
      if (menu.find("com.canonical.dbusmenu") != std::string::npos) return n;
    }
  }
  return {};
}

struct TrayItem {
  int id;
  std::string label;
  bool enabled;
};

std::vector<TrayItem> tray_items(const std::string& bus_name) {
  std::string layout = run({"gdbus", "call", "--session", "--dest", bus_name, "--object-path",
                            "/org/ayatana/NotificationItem/quellstow_main/Menu", "--method",
                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
  std::vector<TrayItem> items;
  std::regex item("\\((\\d+), \\{([^}]*)\\}");
  std::regex label("'label': <'([^']*)'>");
  for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
    std::string props = (*it)[2];
    std::smatch m;
    if (!std::regex_search(props, m, label)) continue;
    items.push_back({std::stoi((*it)[1]), m[1], props.find("'enabled': <false>") == std::string::npos});
  }
  return items;
}

std::optional<TrayItem> tray_item(const std::string& bus_name, const std::string& prefix) {
  for (auto& i : tray_items(bus_name))
    if (i.label.starts_with(prefix)) return i;
  return std::nullopt;
}

void click_tray(const std::string& bus_name, int id) {
  run({"gdbus", "call", "--session", "--dest", bus_name, "--object-path",
       "/org/ayatana/NotificationItem/quellstow_main/Menu", "--method",
       "com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked", "<0>", "0"});
}

// ---- WebDriver ----------------------------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::optional<json> http(const std::string& method, const std::string& url, const json& body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string out, text = body.is_null() ? "" : body.dump();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 40L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Sends one hook event as Claude Code would; the answer's status.
long post_hook(std::uint16_t port, const std::string& token, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Quellstow-Token: " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// ---- The program under test ----------------------------------------------------------------

struct Quellstow {
  fs::path root;
  fs::path config_dir, claude_dir, home;
  Spawned app;
  Spawned driver;
  std::string session;  // WebDriver session
  std::uint16_t driver_port = 0;

  fs::path config_file() const { return config_dir / "com.quellstow.app" / "config.json"; }
  std::string log() const { return read_text(root / "quellstow.log"); }

  explicit Quellstow(const fs::path& dir) : root(dir) {
    config_dir = root / "config";
    claude_dir = root / "claude";
    home = root / "home";
    fs::create_directories(config_dir);
    fs::create_directories(home);
  }
  Quellstow(const Quellstow&) = delete;

  // A settings file naming `port`, so the test doesn't meet another copy on the default port.
  void use_port(std::uint16_t port) {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << "{\"port\": " << port << "}\n";
  }

  void start(std::vector<std::string> args = {}, bool automation = false) {
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config_dir.string()},
                                           {"CLAUDE_CONFIG_DIR", claude_dir.string()},
                                           {"HOME", home.string()},
                                           {"XDG_CACHE_HOME", (root / "cache").string()},
                                           {"XDG_DATA_HOME", (root / "data").string()}};
    std::uint16_t inspector = 0;
    if (automation) {
      inspector = free_port();
      env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
      args.insert(args.begin(), "--automation");
    }
    args.insert(args.begin(), QS_APP_BINARY);
    app = spawn(args, env, (root / "quellstow.log").string());
    if (!automation) return;
    driver_port = free_port();
    driver = spawn({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                    "--target=127.0.0.1:" + std::to_string(inspector)},
                   {}, (root / "webdriver.log").string());
    wait_until([&] {
      auto r = http("POST", base() + "/session", json{{"capabilities", json::object()}});
      if (!r || !(*r)["value"].contains("sessionId")) return false;
      session = (*r)["value"]["sessionId"];
      return true;
    }, 30s);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(driver_port); }

  // Runs `body` as an async script in the page; its callback gets arguments[0..]. The value
  // passed to the last argument is the result.
  json script(const std::string& body, json args = json::array()) {
    auto r = http("POST", base() + "/session/" + session + "/execute/async",
                  json{{"script", body}, {"args", args}});
    if (!r) return json{{"webdriver", "no answer"}};
    return (*r)["value"];
  }

  json invoke(const std::string& cmd, json args = json::object()) {
    return script(
        "const done = arguments[arguments.length - 1];"
        "window.__QUELLSTOW__.invoke(arguments[0], arguments[1])"
        "  .then(v => done({ok: v}), e => done({error: String(e)}));",
        json::array({cmd, args}));
  }

  ~Quellstow() {
    if (!session.empty()) http("DELETE", base() + "/session/" + session);
    stop(driver.pid);
    stop(app.pid);
    std::error_code ec;
    fs::remove_all(root, ec);  // a WebKit helper may still be writing its cache
  }
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop && !desktop->display.empty());
    char tmpl[] = "/tmp/qs-app-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  std::unique_ptr<Quellstow> make() { return std::make_unique<Quellstow>(dir / std::to_string(count++)); }
  fs::path dir;
  int count = 0;
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// ---- Tests -------------------------------------------------------------------------------

TEST_F(Desktop, StartsWithATokenAnIslandAtTheTopCentreAndATrayMenu) {
  auto q = make();
  q->start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(q->config_file()); })) << q->log();
  auto config = json::parse(read_text(q->config_file()), nullptr, false);
  ASSERT_TRUE(config.is_object()) << read_text(q->config_file());
  EXPECT_TRUE(std::regex_match(config.value("token", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(config.value("port", 0), 47823);

  std::optional<XWindow> w;
  ASSERT_TRUE(wait_until([&] { return (w = island()).has_value(); })) << q->log();
  EXPECT_EQ(w->w, 480);
  EXPECT_EQ(w->h, 400);
  EXPECT_EQ(w->x, (1920 - 480) / 2);
  EXPECT_EQ(w->y, 0);
  std::string props = run({"xprop", "-id", w->id});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;  // no frame
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Quellstow\""), std::string::npos) << props;
  // 32-bit visual: the page's transparent parts show what lies below.
  EXPECT_NE(run({"xwininfo", "-id", w->id}).find("Depth: 32"), std::string::npos);

  // Click-through: the pointer over the island belongs to whatever lies below it.
  std::string location = run({"xdotool", "mousemove", "960", "200", "sleep", "0.3", "getmouselocation", "--shell"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(location, m, std::regex("WINDOW=(\\d+)")));
  unsigned long under = std::stoul(m[1]);
  std::smatch parent;
  std::string tree = run({"xwininfo", "-tree", "-id", w->id});
  ASSERT_TRUE(std::regex_search(tree, parent, std::regex("Parent window id: (0x[0-9a-f]+)")));
  EXPECT_NE(under, std::stoul(w->id, nullptr, 16));
  EXPECT_NE(under, std::stoul(parent[1], nullptr, 16)) << "the window manager's frame takes the pointer";

  // The tray's menu, as its host would show it.
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
  std::vector<std::string> labels;
  for (auto& i : tray_items(bus)) labels.push_back(i.label);
  ASSERT_GE(labels.size(), 11u);
  EXPECT_EQ(labels[1], "Connect Claude Code");
  EXPECT_EQ(labels[2], "Settings…");
  EXPECT_EQ(labels[3], "Do not disturb");
  EXPECT_EQ(labels.back(), "Quit Quellstow");

  // The island, kept for people to look at.
  // It is taken once the page has drawn the island: the top centre differs from the desktop
  // below the island's window.
  fs::create_directories(QS_ARTIFACTS_DIR);
  std::string shot = std::string(QS_ARTIFACTS_DIR) + "/island.png";
  bool drawn = wait_until([&] {
    run({"import", "-window", "root", "-crop", "600x420+660+0", "+repage", shot});
    auto pixel = [&](const char* at) {
      return run({"convert", shot, "-format", std::string("%[pixel:p{") + at + "}]", "info:"});
    };
    return fs::exists(shot) && pixel("300,4") != pixel("300,300");
  }, 20s);
  EXPECT_TRUE(drawn) << "the page drew nothing at the top centre";
}

// Under a compositor the island's window is see-through: whatever the page doesn't draw shows
// the desktop, through the panel opening and closing and through views that move.
TEST_F(Desktop, TheIslandLeavesNoStalePixelsUnderACompositor) {
  auto q = make();
  std::uint16_t port = free_port();
  q->use_port(port);
  q->start();
  ASSERT_TRUE(wait_until([&] { return island().has_value(); })) << q->log();
  Shot shot;
  auto wait_for = [&](const std::string& name, int w, int h, std::chrono::milliseconds limit = 15s) {
    wait_until([&] { return shows(shot = shoot(name), w, h); }, limit);
  };
  wait_for("island-idle", 120, 28);
  expect_clean(shot, 120, 28);

  // The pointer over the pill opens the panel; leaving closes it again.
  run({"xdotool", "mousemove", "960", "10"});
  ASSERT_TRUE(wait_until([&] {
    Box b = black_box(shot = shoot("island-panel-open"));
    return b.w() >= 400 && b.h() > 100;
  })) << "the panel didn't open";
  std::this_thread::sleep_for(1s);  // its size animation (half a second) runs to the end
  shot = shoot("island-panel-open");
  expect_clean(shot, 464, 150);  // the panel of a program not connected to Claude Code
  run({"xdotool", "mousemove", "960", "700"});
  wait_for("island-panel-closed", 120, 28);
  expect_clean(shot, 120, 28);
  std::this_thread::sleep_for(5s);
  shot = shoot("island-panel-closed-5s");
  expect_clean(shot, 120, 28);

  // An ask: the needs view grows with motion; Claude Code moves on and the view shrinks again.
  std::vector<std::string> events;
  std::ifstream fixture(QS_SOURCE_DIR "/app/src/testdata/claude-code/session-full.jsonl");
  for (std::string line; std::getline(fixture, line);) events.push_back(line);
  auto ask = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.find("\"hook_event_name\": \"PermissionRequest\"") != std::string::npos;
  });
  ASSERT_TRUE(ask != events.end() && ask + 1 != events.end());
  const fs::path request = q->root / "request.json";
  std::ofstream(request) << *ask << "\n";
  Spawned asker = spawn({"sh", "-c", "exec \"$0\" --decide \"$1\" < \"$2\"", QS_RUN_BINARY,
                         std::to_string(port), request.string()},
                        {{"XDG_CONFIG_HOME", q->config_dir.string()}, {"HOME", q->home.string()}},
                        (q->root / "asker.log").string());
  wait_for("island-needs", 400, 56);
  EXPECT_TRUE(shows(shot, 400, 56)) << q->log() << read_text(q->root / "asker.log");
  std::this_thread::sleep_for(1s);  // the view's own motion runs on
  shot = shoot("island-needs-after-motion");
  expect_clean(shot, 400, 56);
  stop(asker.pid);
  auto config = json::parse(read_text(q->config_file()), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(post_hook(port, config.value("token", ""), *(ask + 1)), 204);
  ASSERT_TRUE(wait_until([&] {
    Box b = black_box(shot = shoot("island-after-ask"));
    return b.w() > 0 && b.w() < 390;
  })) << "the needs view stayed";
  std::this_thread::sleep_for(1s);
  shot = shoot("island-after-ask");
  Box after = black_box(shot);
  expect_clean(shot, after.w(), after.h());
  EXPECT_LE(after.h(), 40);
}

TEST_F(Desktop, ThePageLoadsUnderThePolicyAndTalksToTheProgram) {
  auto q = make();
  q->use_port(free_port());
  q->start({}, true);
  ASSERT_FALSE(q->session.empty()) << q->log() << read_text(q->root / "webdriver.log");
  auto url = http("GET", q->base() + "/session/" + q->session + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["value"], "quellstow://localhost/index.html");

  // The page's own module script ran; an inline script and eval are refused by the policy.
  auto page = q->script(
      "const done = arguments[arguments.length - 1];"
      "const wait = () => document.getElementById('root') && document.getElementById('root').childElementCount + document.getElementById('root').textContent.length > 0"
      "  ? check() : setTimeout(wait, 50);"
      "const check = () => {"
      "  const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
      "  document.head.appendChild(s);"
      "  let evaluated = false; try { evaluated = (0, eval)('1') === 1; } catch (e) {}"
      "  done({label: window.__QUELLSTOW__.label, inline: window.__inline === 1, evaluated,"
      "        scripts: [...document.scripts].map(s => s.type)});"
      "};"
      "wait();");
  EXPECT_EQ(page["label"], "island") << page.dump();
  EXPECT_EQ(page["inline"], false) << page.dump();
  EXPECT_EQ(page["evaluated"], false) << page.dump();

  // A command round trip, and an unknown command's error.
  auto missing = q->invoke("no_such_command");
  EXPECT_EQ(missing["error"], "Command no_such_command not found") << missing.dump();
  auto state = q->invoke("state");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["version"], "0.5.0") << state.dump();

  // An event: "For 1 hour" in the tray changes the settings, and every window hears `state`.
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); }));
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__events = []; window.__QUELLSTOW__.listen('state', p => window.__events.push(p)); done(1);");
  auto hour = tray_item(bus, "For 1 hour");
  ASSERT_TRUE(hour);
  click_tray(bus, hour->id);
  json heard;
  ASSERT_TRUE(wait_until([&] {
    heard = q->script("arguments[arguments.length - 1](window.__events);");
    return heard.is_array() && !heard.empty();
  }, 10s)) << heard.dump();
  EXPECT_GT(heard.back()["quiet_until"].get<std::uint64_t>(), 0u) << heard.dump();
  // Hover: once the page has reported its box, the pointer over it makes the island take
  // the pointer and the page hears `hover`; leaving makes it click-through again.
  q->script(
      "const done = arguments[arguments.length - 1];"
      "window.__hover = []; window.__QUELLSTOW__.listen('hover', p => window.__hover.push(p)); done(1);");
  auto rect = q->invoke("set_hit_rect", json{{"rect", {{"x", 180}, {"y", 0}, {"w", 120}, {"h", 28}}}});
  EXPECT_TRUE(rect.contains("ok")) << rect.dump();
  run({"xdotool", "mousemove", "960", "10"});
  json hover;
  EXPECT_TRUE(wait_until([&] {
    hover = q->script("arguments[arguments.length - 1](window.__hover);");
    return hover == json::array({true});
  }, 5s)) << hover.dump();
  run({"xdotool", "mousemove", "960", "300"});
  EXPECT_TRUE(wait_until([&] {
    hover = q->script("arguments[arguments.length - 1](window.__hover);");
    return hover == json::array({true, false});
  }, 5s)) << hover.dump();

  // The menu was rebuilt after the broadcast.
  ASSERT_TRUE(wait_until([&] { return tray_item(bus, "Do not disturb until ").has_value(); }, 5s));
  auto off = tray_item(bus, "Off");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->enabled);
}

TEST_F(Desktop, SettingsSwitchOpensOneSettingsWindowAndQuitEndsWithZero) {
  auto q = make();
  q->use_port(free_port());
  q->start({"--settings"});
  std::vector<XWindow> settings;
  ASSERT_TRUE(wait_until([&] { return !(settings = windows_titled("Quellstow settings")).empty(); })) << q->log();
  EXPECT_EQ(settings[0].w, 720);
  EXPECT_EQ(settings[0].h, 995);

  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(q->app.pid)).empty(); })) << q->log();
  // "Settings…" again brings the same window back instead of a second one.
  auto item = tray_item(bus, "Settings");
  ASSERT_TRUE(item);
  click_tray(bus, item->id);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows_titled("Quellstow settings").size(), 1u);

  // Closing every window leaves the program running.
  run({"xdotool", "search", "--name", "^Quellstow settings$", "windowclose"});
  ASSERT_TRUE(wait_until([&] { return windows_titled("Quellstow settings").empty(); }));
  EXPECT_EQ(kill(q->app.pid, 0), 0);

  // The menu is read as the tray host would, once it has the item; a menu rebuilt since gives
  // its items new ids, so the item is looked up again until the program has ended.
  int status = -1;
  bool found = false;
  ASSERT_TRUE(wait_until([&] {
    if (waitpid(q->app.pid, &status, WNOHANG) == q->app.pid) return true;
    if (auto quit = tray_item(bus, "Quit Quellstow")) {
      found = true;
      click_tray(bus, quit->id);
    }
    return waitpid(q->app.pid, &status, WNOHANG) == q->app.pid;
  }, 20s)) << (found ? "Quit Quellstow didn't end the program" : "no Quit Quellstow in the tray menu");
  q->app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Desktop, ASecondCopyRunsOnAndReportsThePort) {
  std::uint16_t port = free_port();
  auto first = make();
  first->use_port(port);
  first->start();
  ASSERT_TRUE(wait_until([&] { return port_listens(port); })) << first->log();

  auto second = make();
  second->use_port(port);
  second->start();
  std::string bus;
  ASSERT_TRUE(wait_until([&] { return !(bus = bus_name_of(second->app.pid)).empty(); })) << second->log();
  auto items = tray_items(bus);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items[0].label.starts_with("Port " + std::to_string(port) +
                                         " is in use. Is Quellstow already running? ("))
      << items[0].label;
  EXPECT_EQ(kill(second->app.pid, 0), 0);
  EXPECT_TRUE(island().has_value());
}

}  // namespace
