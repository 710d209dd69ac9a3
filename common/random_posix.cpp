// The kernel's random source (Linux's getrandom).
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

std::expected<void, int> fill_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at done until the span is
  // full; an empty span returns at once.
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}
