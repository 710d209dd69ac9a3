// Loopback sockets of the hook server, opened close-on-exec so child processes never inherit them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/proc_text.h"
#include "platform/sockets.h"

namespace platform {

namespace {
std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }
}  // namespace

std::expected<Socket, std::string> listen_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  int one = 1;
  // Lets a restarted program bind while old connections linger in TIME_WAIT; a port that
  // another program listens on still fails.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  return Socket{fd};
}

bool loopback_port_held_by_other_user(std::uint16_t port) {
  // The local ends as the tables print them: the address's raw 32-bit words, then the port.
  const std::string at = fmt::format(":{:04X}", port);
  const std::string loopback = fmt::format("{:08X}", htonl(INADDR_LOOPBACK));
  const std::string any(8, '0');
  const std::string any6(32, '0');
  const std::string mapped = fmt::format("0000000000000000{:08X}{}", htonl(0xFFFF), loopback);
  const unsigned long me = ::getuid();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file_bytes(table);
    if (!text) continue;
    for (const auto& row : parse_proc_net_tcp(*text)) {
      if (row.state != "0A" || !row.uid || *row.uid == me || !row.local.ends_with(at)) continue;
      std::string_view address = row.local.substr(0, row.local.size() - at.size());
      if (address == loopback || address == any || address == any6 || address == mapped) return true;
    }
  }
  return false;
}

Accepted accept_connection(Socket listener) {
  Accepted out;
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(static_cast<int>(listener.native), reinterpret_cast<sockaddr*>(&peer),
                       &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      out.connection = Socket{fd};
      if (length >= sizeof peer && peer.sin_family == AF_INET) out.peer_port = ntohs(peer.sin_port);
      return out;
    }
    int code = errno;
    if (code == EINTR) continue;
    // A connection that was reset before it was taken leaves nothing to take.
    if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) {
      out.would_block = true;
      return out;
    }
    out.error = os_error(code);
    return out;
  }
}

void close_socket(Socket socket) {
  if (socket.native >= 0) ::close(static_cast<int>(socket.native));
}

std::uint64_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace platform
