// The desktop tests' own X client and what they look at on the real screen: windows as an
// application or a panel makes them, EWMH requests as a pager sends them, the pointer moved as
// a mouse moves it, the island's window and its pixels; and a permission ask held as Claude
// Code's hook holds it. Included after harness.h by one file per binary.
#pragma once

// Last: Xlib's macros (None, Status, Bool, ...) would clash with the headers before.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace harness {

// ---- This test's own X client ---------------------------------------------------------------

int last_x_error = 0;
int keep_x_error(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

struct XClient {
  Display* d = XOpenDisplay(nullptr);
  Window root = d ? DefaultRootWindow(d) : 0;
  XClient() { XSetErrorHandler(keep_x_error); }
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  void root_message(Window w, const char* type, std::initializer_list<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    int i = 0;
    for (long v : data) e.xclient.data.l[i++] = v;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
  }
  // _NET_WM_STATE: 0 remove, 1 add.
  void set_state(Window w, long action, const char* state) {
    root_message(w, "_NET_WM_STATE", {action, static_cast<long>(atom(state)), 0, 1, 0});
  }
  void activate(Window w) { root_message(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0}); }

  // The pointer moved as a mouse moves it (XTEST), not warped as `xdotool mousemove` does.
  void device_move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  }

  // A click of the left button where the pointer is, as a mouse makes it.
  void click() {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
  // Has `win` (a `normal_window`) heard a button press since the last look?
  bool pressed(Window win) {
    XSync(d, False);
    bool got = false;
    XEvent e;
    while (XCheckWindowEvent(d, win, ButtonPressMask, &e)) got = true;
    return got;
  }
  // The window's height, 0 when it is gone.
  int height(Window w) {
    Window r;
    int x, y;
    unsigned int width = 0, h = 0, border, depth;
    return XGetGeometry(d, w, &r, &x, &y, &width, &h, &border, &depth) ? static_cast<int>(h) : 0;
  }

  // What a window manager sends when the user closes a window.
  void delete_request(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  }

  // A plain normal window, as any application would map, that hears its clicks (`pressed`);
  // `framed` false asks for no frame (Motif's hint), as SDL games and kiosk browsers do.
  Window normal_window(const char* title, int x, int y, int w, int h, unsigned long colour = 0x3366cc,
                       bool framed = true) {
    Window win = XCreateSimpleWindow(d, root, x, y, w, h, 0, 0, colour);
    XStoreName(d, win, title);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(d, win, &hints);
    if (!framed) {
      long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
      XChangeProperty(d, win, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(motif), 5);
    }
    XSelectInput(d, win, ButtonPressMask);
    XMapWindow(d, win);
    XSync(d, False);
    return win;
  }

  // A panel along the top of the screen, as desktop panels are: a dock that reserves its
  // height there (its strut).
  Window top_panel(int height) {
    Window win = XCreateSimpleWindow(d, root, 0, 0, 1920, height, 0, 0, 0x33aa55);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.width = 1920, hints.height = height;
    XSetWMNormalHints(d, win, &hints);
    Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(d, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    set_top_strut(win, height);
    XMapWindow(d, win);
    XSync(d, False);
    return win;
  }
  void set_top_strut(Window win, int height) {
    long partial[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
    XChangeProperty(d, win, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(partial), 12);
    XChangeProperty(d, win, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(partial), 4);
    XSync(d, False);
  }

  // A property's 32-bit items.
  std::vector<long> items(Window w, const char* name, Atom type) {
    Atom got;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, atom(name), 0, 1024, False, type, &got, &format, &count, &after,
                           &data) == Success && data) {
      auto* items = reinterpret_cast<long*>(data);
      out.assign(items, items + count);
      XFree(data);
    }
    return out;
  }
  // The frame the window manager put around a window: left, right, top, bottom.
  std::vector<long> frame_extents(Window w) { return items(w, "_NET_FRAME_EXTENTS", XA_CARDINAL); }
  // ICCCM's state of a client window: 1 normal, 3 minimized; 0 when there is none.
  long wm_state(Window w) {
    auto s = items(w, "WM_STATE", atom("WM_STATE"));
    return s.empty() ? 0 : s[0];
  }
  // Is the desktop shown ("show desktop": every other window hidden)? As the window manager
  // tells it.
  bool showing_desktop() {
    auto s = items(root, "_NET_SHOWING_DESKTOP", XA_CARDINAL);
    return !s.empty() && s[0] == 1;
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  // The workspace shown now, as the window manager tells it.
  long current_desktop() {
    auto s = items(root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    return s.empty() ? -1 : s[0];
  }

  // Bottom to top.
  std::vector<Window> stacking() {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(d, root, atom("_NET_CLIENT_LIST_STACKING"), 0, 1024, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success && data) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
      XFree(data);
    }
    return out;
  }
  bool above(Window upper, Window lower) {
    auto s = stacking();
    auto u = std::find(s.begin(), s.end(), upper), l = std::find(s.begin(), s.end(), lower);
    return u != s.end() && l != s.end() && u > l;
  }

  // The window's input shape as rectangles: none means the pointer passes through.
  std::vector<XRectangle> input_shape(Window w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    std::vector<XRectangle> out(r, r + count);
    if (r) XFree(r);
    return out;
  }

  // Grabs Ctrl+Alt+key on the root window as another application would; false when someone
  // else holds it already.
  bool grab(KeySym sym) {
    last_x_error = 0;
    XGrabKey(d, XKeysymToKeycode(d, sym), ControlMask | Mod1Mask, root, True, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
    return last_x_error == 0;
  }
  void ungrab(KeySym sym) {
    XUngrabKey(d, XKeysymToKeycode(d, sym), ControlMask | Mod1Mask, root);
    XSync(d, False);
  }
  // Held by somebody else right now?
  bool held_elsewhere(KeySym sym) {
    if (!grab(sym)) return true;
    ungrab(sym);
    return false;
  }
};

Window xid(const XWindow& w) { return static_cast<Window>(std::stoul(w.id, nullptr, 16)); }

// The island's window, shown or not.
std::optional<Window> island_window() {
  for (auto& w : windows_titled("Quellstow")) {
    std::string role = run({"xprop", "-id", w.id, "WM_WINDOW_ROLE"});
    if (role.find("\"island\"") != std::string::npos) return xid(w);
  }
  return std::nullopt;
}

bool whole_window(const std::vector<XRectangle>& shape) {
  return shape.size() == 1 && shape[0].x == 0 && shape[0].y == 0 && shape[0].width == 480 &&
         shape[0].height == 400;
}

bool same_box(const std::vector<XRectangle>& shape, XRectangle box) {
  return shape.size() == 1 && shape[0].x == box.x && shape[0].y == box.y &&
         shape[0].width == box.width && shape[0].height == box.height;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void write_config(Quellstow& q, const json& settings) {
  fs::create_directories(q.config_file().parent_path());
  std::ofstream(q.config_file()) << settings.dump();
}

json page_events(Quellstow& q) { return q.script("arguments[arguments.length - 1](window.__heard);"); }

void listen_to(Quellstow& q, const std::vector<std::string>& events) {
  q.script(
      "const done = arguments[arguments.length - 1];"
      "window.__heard = [];"
      "for (const name of arguments[0])"
      "  window.__QUELLSTOW__.listen(name, p => window.__heard.push([name, p]));"
      "done(1);",
      json::array({events}));
}

// The heard payloads of one event.
json heard(Quellstow& q, const std::string& event) {
  json out = json::array();
  json all = page_events(q);
  if (!all.is_array()) return all;
  for (auto& e : all)
    if (e[0] == event) out.push_back(e[1]);
  return out;
}

// A part of the screen, kept as build/test-artifacts/<name> (<name>-metacity.png and the like
// under another window manager than openbox).
std::string artifact(const std::string& name) {
  fs::create_directories(QS_ARTIFACTS_DIR);
  std::string wm = std::getenv("QS_WM") ? std::getenv("QS_WM") : "openbox";
  std::string file = name;
  if (wm != "openbox") file.insert(file.rfind('.'), "-" + wm);
  return std::string(QS_ARTIFACTS_DIR) + "/" + file;
}
std::string shot(const std::string& name, const std::string& crop) {
  std::string path = artifact(name);
  run({"import", "-window", "root", "-crop", crop, "+repage", path});
  return path;
}

// Two monitors side by side on one screen (960x1080 each, the left one primary) while it lives.
struct TwoMonitors {
  TwoMonitors() {
    run({"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"});
    run({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"});
  }
  ~TwoMonitors() {
    run({"xrandr", "--delmonitor", "RIGHT"});
    run({"xrandr", "--delmonitor", "LEFT"});
  }
  bool there() { return run({"xrandr", "--listmonitors"}).find("Monitors: 2") != std::string::npos; }
};

// A pixel of a kept picture is the island's black. (A picture without colour is kept as grey
// levels.)
bool black_at(const std::string& path, int x, int y) {
  auto pixel = run({"convert", path, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
  return pixel == "srgb(0,0,0)" || pixel == "gray(0)";
}

// The island's black pill on the real screen, centred on `x`, `y` pixels down (the picture is
// kept); by default at the top centre of the screen.
bool pill_shows(const std::string& name, int y, int x = 960) {
  return black_at(shot(name, "600x120+" + std::to_string(x - 300) + "+" + std::to_string(y)), 300, 4);
}

// The island's 400x56 box of an ask waiting for the user, at the top centre of the screen.
bool ask_shows(const std::string& name) {
  auto path = shot(name, "600x120+660+0");
  return black_at(path, 150, 45) && black_at(path, 450, 45) && black_at(path, 300, 4);
}

// The request Claude Code sent in a real session, from the repository's fixtures.
std::string recorded_request() {
  std::ifstream in(QS_SOURCE_DIR "/app/src/testdata/claude-code/session-full.jsonl");
  for (std::string line; std::getline(in, line);)
    if (line.find("\"hook_event_name\": \"PermissionRequest\"") != std::string::npos) return line;
  return {};
}

// `quellstow-run --decide` as Claude Code's permission hook runs it, its answer in a file.
struct HeldAsk {
  Spawned run;
  fs::path answer;
  HeldAsk(Quellstow& q, std::uint16_t port, const std::string& name) {
    fs::path request = q.root / (name + ".json");
    answer = q.root / (name + ".out");
    std::ofstream(request) << recorded_request();
    run = spawn({"sh", "-c", "exec \"$0\" --decide \"$1\" <\"$2\" >\"$3\"", QS_RUN_BINARY,
                 std::to_string(port), request.string(), answer.string()},
                {{"XDG_CONFIG_HOME", q.config_dir.string()}, {"HOME", q.home.string()}},
                (q.root / "run.log").string());
  }
  bool finished() {
    int status;
    if (run.pid > 0 && waitpid(run.pid, &status, WNOHANG) == run.pid) run.pid = -1;
    return run.pid <= 0;
  }
  ~HeldAsk() { stop(run.pid); }
};

}  // namespace harness
