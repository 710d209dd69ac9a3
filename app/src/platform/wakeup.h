// A wake-up that any thread may signal and one waiting thread hears (the key and desktop
// waits take one besides what they wait for).
#pragma once
#include <expected>
#include <string>

namespace platform {

// An eventfd on Linux. Made by the thread that waits on it and never freed: another thread
// may signal it at any time.
struct Wakeup;
std::expected<Wakeup*, std::string> make_wakeup();
void signal_wakeup(Wakeup* wakeup);

}  // namespace platform
