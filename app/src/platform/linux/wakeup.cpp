// Wake-ups: an eventfd each, never closed (a signaller may hold it at any time).
#include "platform/linux/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/wakeup.h"

namespace platform {

std::expected<Wakeup*, std::string> make_wakeup() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string("Couldn't make an eventfd: ") + std::strerror(errno));
  return new Wakeup{fd};
}

void signal_wakeup(Wakeup* wakeup) {
  std::uint64_t one = 1;
  ssize_t n = write(wakeup->fd, &one, sizeof one);  // only fails when the counter is full: still awake
  (void)n;
}

}  // namespace platform
