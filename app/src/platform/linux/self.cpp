// The running program's own file.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "platform/self.h"

namespace platform {

std::expected<std::string, std::string> own_executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A binary replaced while running (an update) reads as "<path> (deleted)"; the path is
  // still where the program's files live.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

}  // namespace platform
