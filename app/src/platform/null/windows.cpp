// The null window manager's clients: listed, activated and flagged as the script says.
#include <algorithm>

#include "platform/null/script.h"

namespace platform {

std::vector<ClientWindow> list_client_windows() {
  std::vector<ClientWindow> out;
  null::peek([&](const null::Desktop& d) {
    // Without a display the list stays empty, whatever clients are scripted.
    if (d.display) out = d.clients;
  });
  return out;
}

bool is_window(WindowId window) {
  bool found = false;
  null::peek([&](const null::Desktop& d) {
    found = d.display && std::ranges::any_of(d.clients, [&](const ClientWindow& c) {
              return c.id == window;
            });
  });
  return found;
}

bool bring_window_forward(WindowId window) {
  bool forward = false;
  null::script([&](null::Desktop& d) {
    // Without a display, or for window 0, nothing is recorded and the result is false. Otherwise
    // the attempt is recorded even when the window is no client.
    if (!d.display || window == 0) return;
    d.brought_forward.push_back(window);
    // Success needs both windows_come_forward and a client with that id; only then does the window
    // become the active one.
    forward = d.windows_come_forward &&
              std::ranges::any_of(d.clients, [&](const ClientWindow& c) { return c.id == window; });
    if (forward) d.active = window;
  });
  return forward;
}

void flash_window(WindowId window) {
  null::script([&](null::Desktop& d) {
    // A flash is recorded only while there is a display.
    if (d.display) d.flashed.push_back(window);
  });
}

}  // namespace platform
