// Global keys: the answer keys, grabbed on a connection of the waiting thread's own.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "platform/wakeup.h"

namespace platform {

// A display connection of the calling thread's own on which Ctrl+Alt keys are grabbed for the
// whole desktop (an X connection grabbing on the root window on Linux); used by that one thread.
struct KeyGrabs;
std::expected<KeyGrabs*, std::string> open_key_grabs();
// Grabs Ctrl+Alt+`key` ('A' to 'Z', '0' to '9'), under every Caps Lock and Num Lock state,
// and reports its presses as `id`. False when another client holds the combination.
bool grab_ctrl_alt_key(KeyGrabs* grabs, int id, char key);
void release_ctrl_alt_key(KeyGrabs* grabs, int id);
struct KeyWait {
  std::vector<int> pressed;  // ids, one per press: a held key's repeats are dropped
  std::vector<int> lost;     // ids whose grab failed after a keyboard map change: not held now
  bool woken = false;        // the wake-up was signalled (and is cleared now)
  bool closed = false;       // the connection is gone: nothing more will come
};
// Waits for presses of grabbed keys, lost grabs or the wake-up, whichever comes first.
KeyWait wait_for_keys(KeyGrabs* grabs, Wakeup* wakeup);

}  // namespace platform
