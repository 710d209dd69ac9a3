// What the tests of the running program share: the desktop that scripts/desktop-session started
// for the test binary (Xvfb + openbox or metacity + xcompmgr + a session bus); the program under test with
// its own folders; X windows through xwininfo and xprop, the tray menu through its D-Bus menu,
// the page through WebKitWebDriver. Included by one file per binary.
#pragma once
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

#include "tests/support/support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

// A namespace of its own, not an unnamed one: each binary uses only some of these helpers, and
// one file per binary includes this header.
namespace harness {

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

// Whether a running process has the file `library` mapped (a test's own file: its program's).
bool some_process_maps(const fs::path& library) {
  for (auto& e : fs::directory_iterator("/proc"))
    if (read_text(e.path() / "maps").find(library.string()) != std::string::npos) return true;
  return false;
}

// ---- The desktop: one per test binary ----------------------------------------------------

// The binary runs inside scripts/desktop-session (ctest starts it so), which has put DISPLAY and
// DBUS_SESSION_BUS_ADDRESS in the environment.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* parts = std::getenv("QS_DESKTOP_SESSION");
    ASSERT_TRUE(parts && std::string(parts) == "x,wm,compositor,bus" && std::getenv("DISPLAY") &&
                std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        << "run these tests on a desktop of their own: scripts/desktop-session -- <test binary>, "
           "as ctest does";
    curl_global_init(CURL_GLOBAL_DEFAULT);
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
  // GVariant's text puts a string with an apostrophe in double quotes.
  std::regex label("'label': <(?:'([^']*)'|\"([^\"]*)\")>");
  for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
    std::string props = (*it)[2];
    std::smatch m;
    if (!std::regex_search(props, m, label)) continue;
    items.push_back({std::stoi((*it)[1]), m[1].matched ? m[1].str() : m[2].str(),
                     props.find("'enabled': <false>") == std::string::npos});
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
  std::string program = QS_APP_BINARY;  // the quellstow that start() runs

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

  // A settings file naming `port`, so the test doesn't meet another copy on the default port,
  // and any further settings.
  void use_port(std::uint16_t port, json more = json::object()) {
    fs::create_directories(config_file().parent_path());
    more["port"] = port;
    std::ofstream(config_file()) << more.dump() << "\n";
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
    args.insert(args.begin(), program);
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
  std::unique_ptr<Quellstow> make() { return std::make_unique<Quellstow>(dir.path / std::to_string(count++)); }
  TempDir dir{"qs-app"};
  int count = 0;
};

}  // namespace harness
using namespace harness;
