// The null answer keys: grabs as records (a key the script marks taken can't be had), presses
// and lost grabs as the script queues them; a wake-up is script.h's flag, which the wait takes.
#include <cctype>
#include <map>
#include <vector>

#include "platform/null/script.h"

namespace platform {

struct KeyGrabs {
  std::map<int, char> held;  // id -> key
};

std::expected<KeyGrabs*, std::string> open_key_grabs() {
  bool display = false;
  null::peek([&](const null::Desktop& d) { display = d.display; });
  if (!display) return std::unexpected("Couldn't open the X display");
  return null::keep_for_process<KeyGrabs>();
}

bool grab_ctrl_alt_key(KeyGrabs* grabs, int id, char key) {
  key = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  bool ok = false;
  null::script([&](null::Desktop& d) {
    ok = !d.taken_keys.contains(key);
    if (!ok) return;
    grabs->held[id] = key;
    d.grabbed[id] = key;
  });
  return ok;
}

void release_ctrl_alt_key(KeyGrabs* grabs, int id) {
  grabs->held.erase(id);
  null::script([&](null::Desktop& d) { d.grabbed.erase(id); });
}

std::expected<Wakeup*, std::string> make_wakeup() { return null::keep_for_process<Wakeup>(); }

void signal_wakeup(Wakeup* wakeup) {
  wakeup->signalled.store(true);
  null::wake();
}

KeyWait wait_for_keys(KeyGrabs* grabs, Wakeup* wakeup) {
  KeyWait out;
  null::wait_for(
      [&](null::Desktop& d) {
        out.woken = out.woken || null::take_wakeup(wakeup);
        out.closed = !d.display;
        for (int id : d.presses)
          if (grabs->held.contains(id)) out.pressed.push_back(id);
        d.presses.clear();
        for (int id : d.lost_keys)
          if (grabs->held.erase(id)) {
            d.grabbed.erase(id);
            out.lost.push_back(id);
          }
        d.lost_keys.clear();
        return out.woken || out.closed || !out.pressed.empty() || !out.lost.empty();
      },
      -1);
  return out;
}

}  // namespace platform
