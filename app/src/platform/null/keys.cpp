// The null answer keys: grabs as records (a key the script marks taken can't be had), presses
// and lost grabs as the script queues them; wake-ups are real eventfds.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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
  // Grabs live as long as their thread, which never closes them: kept here for the process.
  static std::mutex lock;
  static auto* kept = new std::vector<std::unique_ptr<KeyGrabs>>;
  std::lock_guard guard(lock);
  return kept->emplace_back(std::make_unique<KeyGrabs>()).get();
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

std::expected<Wakeup*, std::string> make_wakeup() {
  // Never freed while the process runs (a signaller may hold one at any time), but kept here
  // so that a test's wake-ups are still owned at its end.
  static std::mutex lock;
  static std::vector<std::unique_ptr<Wakeup>> made;
  std::lock_guard guard(lock);
  return made.emplace_back(std::make_unique<Wakeup>()).get();
}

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
