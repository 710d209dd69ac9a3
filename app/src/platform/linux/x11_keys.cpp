// The answer keys: Ctrl+Alt combinations grabbed on the root window from a connection of the
// answer-key thread's own (the X11 layer's, kept apart since the thread polls its descriptor
// beside the wake-up's).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keys.h"
#include "platform/linux/key_presses.h"
#include "platform/linux/wakeup.h"
#include "platform/linux/x11.h"

namespace platform {

struct KeyGrabs {
  Display* display = nullptr;
  Window root = 0;
  unsigned int alt = Mod1Mask;
  unsigned int num_lock = 0;
  struct Grab {
    int id = 0;
    char key = 0;
    KeyCode code = 0;
  };
  std::vector<Grab> grabs;
  PressFilter presses;  // a held key is one press
};

namespace {

// Which modifier bits Alt and Num Lock sit on in the current keyboard map.
void read_modifiers(KeyGrabs& g) {
  g.alt = 0;
  g.num_lock = 0;
  XModifierKeymap* map = XGetModifierMapping(g.display);
  if (!map) return;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (!code) continue;
      KeySym sym = XkbKeycodeToKeysym(g.display, code, 0, 0);
      if (sym == XK_Num_Lock) g.num_lock |= 1u << mod;
      if ((sym == XK_Alt_L || sym == XK_Alt_R) && !g.alt) g.alt = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  if (!g.alt) g.alt = Mod1Mask;
}

// Ctrl+Alt with every state of Caps Lock and Num Lock, which X counts as modifiers.
std::vector<unsigned int> modifier_sets(const KeyGrabs& g) {
  unsigned int base = ControlMask | g.alt;
  std::vector<unsigned int> out{base, base | LockMask};
  if (g.num_lock) {
    out.push_back(base | g.num_lock);
    out.push_back(base | LockMask | g.num_lock);
  }
  return out;
}

KeyCode code_of(Display* d, char key) {
  char lower = (key >= 'A' && key <= 'Z') ? static_cast<char>(key - 'A' + 'a') : key;
  if (!((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9'))) return 0;
  return XKeysymToKeycode(d, static_cast<KeySym>(lower));  // Latin-1 keysyms are the characters
}

void ungrab(KeyGrabs& g, KeyCode code) {
  for (unsigned int mods : modifier_sets(g)) XUngrabKey(g.display, code, mods, g.root);
}

bool grab(KeyGrabs& g, KeyCode code) {
  x11::start_call(g.display);
  for (unsigned int mods : modifier_sets(g))
    XGrabKey(g.display, code, mods, g.root, True, GrabModeAsync, GrabModeAsync);
  // Another client's grab of any of these comes back as BadAccess.
  if (x11::call_error(g.display, true) == 0) return true;
  ungrab(g, code);
  XSync(g.display, False);
  return false;
}

// The keyboard map changed: the same keys may sit on other key codes now. A key that can't
// be grabbed where it sits now (another client holds it there) is given up and reported.
void grab_again(KeyGrabs& g, KeyWait& out) {
  for (auto& k : g.grabs) ungrab(g, k.code);
  XSync(g.display, False);
  read_modifiers(g);
  g.presses.down.clear();
  g.presses.released.clear();
  std::vector<KeyGrabs::Grab> kept;
  for (auto& k : g.grabs) {
    k.code = code_of(g.display, k.key);
    if (k.code && grab(g, k.code)) kept.push_back(k);
    else out.lost.push_back(k.id);
  }
  g.grabs = std::move(kept);
}

void handle(KeyGrabs& g, XEvent& e, KeyWait& out) {
  if (e.type == MappingNotify) {
    XRefreshKeyboardMapping(&e.xmapping);
    if (e.xmapping.request == MappingKeyboard || e.xmapping.request == MappingModifier)
      grab_again(g, out);
    return;
  }
  if (e.type == KeyRelease) {
    key_released(g.presses, e.xkey.keycode, e.xkey.time);
    return;
  }
  if (e.type != KeyPress) return;
  if (!press_counts(g.presses, e.xkey.keycode, e.xkey.time)) return;  // held down: auto-repeat
  for (const auto& k : g.grabs)
    if (k.code == e.xkey.keycode) out.pressed.push_back(k.id);
}

}  // namespace

std::expected<KeyGrabs*, std::string> open_key_grabs() {
  Display* d = x11::open_display();
  if (!d) return std::unexpected("Couldn't open the X display");
  auto* g = new KeyGrabs;
  g->display = d;
  g->root = DefaultRootWindow(d);
  // Held keys then repeat as presses alone, without a release between them; a server that
  // refuses sends a release and a press for each repeat, which the filter then drops.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  g->presses.detectable = supported == True;
  read_modifiers(*g);
  XSync(d, False);
  return g;
}

bool grab_ctrl_alt_key(KeyGrabs* g, int id, char key) {
  KeyCode code = code_of(g->display, key);
  if (!code || !grab(*g, code)) return false;
  g->grabs.push_back({id, key, code});
  return true;
}

void release_ctrl_alt_key(KeyGrabs* g, int id) {
  for (auto it = g->grabs.begin(); it != g->grabs.end(); ++it) {
    if (it->id != id) continue;
    ungrab(*g, it->code);
    forget_key(g->presses, it->code);
    g->grabs.erase(it);
    break;
  }
  XSync(g->display, False);
}

KeyWait wait_for_keys(KeyGrabs* g, Wakeup* wakeup) {
  KeyWait out;
  Display* d = g->display;
  while (true) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle(*g, e, out);
    }
    if (!out.pressed.empty() || !out.lost.empty() || out.woken) return out;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeup->fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out.closed = true;
      return out;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      ssize_t n = read(wakeup->fd, &count, sizeof count);
      (void)n;
      out.woken = true;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      out.closed = true;
      return out;
    }
  }
}

}  // namespace platform
