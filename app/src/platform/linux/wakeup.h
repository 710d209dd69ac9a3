// The Linux shape of platform::Wakeup, for the waits that poll it beside their X connection.
#pragma once

namespace platform {

struct Wakeup {
  int fd = -1;  // an eventfd: written to signal, read to clear
};

}  // namespace platform
