// Which presses of a grabbed key count: a key held down is one press, however the X server
// reports its auto-repeat. With XKB's detectable auto-repeat a held key repeats presses alone;
// where the server refuses it, every repeat is a release and a press with the same time stamp.
#pragma once
#include <map>
#include <set>

namespace platform {

struct PressFilter {
  bool detectable = true;                      // the server agreed to detectable auto-repeat
  std::set<unsigned> down;                     // key codes pressed and not released
  std::map<unsigned, unsigned long> released;  // key code -> time of its last release
};

// A press of `code` at `time` (the server's milliseconds): true when it is a new press.
inline bool press_counts(PressFilter& f, unsigned code, unsigned long time) {
  bool repeat = !f.down.insert(code).second;
  if (!f.detectable) {
    auto it = f.released.find(code);
    if (it != f.released.end() && it->second == time) repeat = true;
  }
  return !repeat;
}

inline void key_released(PressFilter& f, unsigned code, unsigned long time) {
  f.down.erase(code);
  if (!f.detectable) f.released[code] = time;
}

// The key isn't grabbed any more (or sits elsewhere now): forget what was seen of it.
inline void forget_key(PressFilter& f, unsigned code) {
  f.down.erase(code);
  f.released.erase(code);
}

}  // namespace platform
