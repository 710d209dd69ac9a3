#include "os.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/proc_text.h"
#include "common/random.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace os {
namespace {

// The disposition of SIGPIPE when the process started, handed on to the command.
bool sigpipe_was_default = true;

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false when the time is up or poll fails.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms_until(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Bytes written to a connected socket that the peer has not taken yet.
int unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Waits for `events` on a socket until `deadline`; past it, for as long as the peer keeps
// taking what this end wrote: a `stall` without a byte taken ends the wait. The kernel's
// readiness alone can't tell: a socket is writable again only once a third of its send
// buffer has drained, which takes a slow reader of a large buffer more than a moment.
bool wait_while_taken(int fd, short events, Clock::time_point deadline, Clock::duration stall) {
  int queued = unacknowledged(fd);
  for (;;) {
    if (wait_for(fd, events, std::max(deadline, Clock::now() + stall))) return true;
    if (stall <= Clock::duration{}) return false;
    const int now_queued = unacknowledged(fd);
    if (now_queued >= queued) return false;
    queued = now_queued;
  }
}

// One address of /proc/net/tcp or /proc/net/tcp6 as the kernel prints it: the raw 32-bit words
// of the address in %08X, a colon, the port in host order in %04X.
std::string proc_net_v4(const sockaddr_in& a) {
  std::uint32_t word = 0;
  std::memcpy(&word, &a.sin_addr.s_addr, 4);
  return fmt::format("{:08X}:{:04X}", word, ntohs(a.sin_port));
}

std::string proc_net_v4_mapped(const sockaddr_in& a) {
  unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(bytes + 12, &a.sin_addr.s_addr, 4);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + 4 * i, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", ntohs(a.sin_port));
}

// The owner of the socket at `local` whose peer is `remote`, from a /proc/net table.
std::optional<unsigned long> socket_owner(const char* table, const std::string& local,
                                          const std::string& remote) {
  auto text = read_file_bytes(table);
  if (!text) return std::nullopt;
  for (const auto& row : parse_proc_net_tcp(*text))
    if (row.uid && row.local == local && row.remote == remote) return row.uid;
  return std::nullopt;
}

// The owner of the socket at `local` whose peer is `remote`, asked of the kernel for that one
// socket (sock_diag): a moment however many sockets the machine has, where the /proc/net
// tables list them all (tens of thousands on a busy machine, seconds to read). None when the
// kernel can't answer, or the socket is a connection still being set up (whose owner it
// doesn't tell).
std::optional<unsigned long> diag_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = local.sin_port;
  ask.req.id.idiag_dport = remote.sin_port;
  ask.req.id.idiag_src[0] = local.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<unsigned long> owner;
  alignas(nlmsghdr) char buf[8192];
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    ssize_t n;
    do {
      n = ::recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    int left = n > 0 ? static_cast<int>(n) : 0;
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_state != TCP_SYN_RECV && msg->id.idiag_sport == local.sin_port &&
          msg->id.idiag_dport == remote.sin_port && msg->id.idiag_src[0] == local.sin_addr.s_addr &&
          msg->id.idiag_dst[0] == remote.sin_addr.s_addr)
        owner = msg->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return owner;
}

// True when the server end of this loopback connection belongs to a socket of this user. The
// server end (accepted or still queued) carries the owner of the listening socket.
bool peer_is_own(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (auto owner = diag_owner(peer, self)) return *owner == static_cast<unsigned long>(::geteuid());
  // Without an answer from the kernel (sock_diag not available, or the server end not set up
  // yet), the tables it prints tell.
  auto owner = socket_owner("/proc/net/tcp", proc_net_v4(peer), proc_net_v4(self));
  if (!owner) {
    // A dual-stack IPv6 listener takes IPv4 connections as v4-mapped addresses.
    owner = socket_owner("/proc/net/tcp6", proc_net_v4_mapped(peer), proc_net_v4_mapped(self));
  }
  return owner && *owner == static_cast<unsigned long>(::geteuid());
}

volatile sig_atomic_t child_pid = 0;

void pass_on(int sig) {
  int saved = errno;
  pid_t pid = child_pid;
  if (pid > 0) ::kill(pid, sig);
  errno = saved;
}

bool is_default(int sig) {
  struct sigaction old {};
  ::sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_DFL;
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  ::sigaction(sig, &act, nullptr);
}

}  // namespace

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

void ignore_sigpipe() {
  sigpipe_was_default = is_default(SIGPIPE);
  set_handler(SIGPIPE, SIG_IGN);
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    if (!wait_for(s.fd, POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  if (!peer_is_own(s.fd)) return std::nullopt;
  return s;
}

bool send_all(const Socket& s, std::string_view data, Clock::time_point deadline, bool more,
              Clock::duration stall) {
  while (!data.empty()) {
    ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_while_taken(s.fd, POLLOUT, deadline, stall)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool receive(const Socket& s, std::string& out, Clock::time_point deadline,
             const std::function<bool(std::string_view)>& done,
             const std::function<bool()>& abandoned, Clock::duration stall) {
  constexpr auto kAskEvery = std::chrono::milliseconds(250);
  char buf[65536];
  while (!done(out)) {
    if (abandoned && abandoned()) return false;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!abandoned) {
        if (!wait_while_taken(s.fd, POLLIN, deadline, stall)) return true;
        continue;
      }
      if (Clock::now() >= deadline) return true;
      // Wait in slices, so that a caller nobody waits for any more learns it soon.
      (void)wait_for(s.fd, POLLIN, std::min(deadline, Clock::now() + kAskEvery));
    } else {
      return true;
    }
  }
  return true;
}

Waiter note_waiter() { return Waiter{static_cast<int>(::getppid())}; }

bool waiter_gone(const Waiter& waiter) {
  if (static_cast<int>(::getppid()) != waiter.parent) return true;
  // Asking for no event still reports a hang-up or an error: a pipe's reader closed, a
  // socket's peer gone, a terminal hung up.
  pollfd p{STDOUT_FILENO, 0, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (auto filled = fill_random({reinterpret_cast<unsigned char*>(out.data()), n}); !filled) {
    write_stderr(fmt::format("quellstow-run: no random numbers: {}\n", std::strerror(filled.error())));
    std::abort();
  }
  return out;
}

std::optional<std::string> read_stdin(std::size_t limit, Clock::time_point deadline,
                                      Clock::duration stall) {
  std::string out;
  char buf[65536];
  const bool timed = deadline != Clock::time_point::max();
  for (;;) {
    // Waits first when the input's end is due by a time: a read could block past it.
    if (timed && !wait_for(STDIN_FILENO, POLLIN, std::max(deadline, Clock::now() + stall)))
      return std::nullopt;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > limit - out.size()) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(STDIN_FILENO, POLLIN, timed ? std::max(deadline, Clock::now() + stall) : deadline))
        return std::nullopt;
    } else if (errno == EBADF && out.empty()) {
      return out;  // started without a standard input
    } else {
      return std::nullopt;
    }
  }
}

namespace {
void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, Clock::time_point::max())) return;
    } else {
      return;
    }
  }
}
}  // namespace

void write_stdout(std::string_view data) { write_fd(STDOUT_FILENO, data); }
void write_stderr(std::string_view data) { write_fd(STDERR_FILENO, data); }

std::optional<std::string> config_path() {
  auto base = user_config_home();
  if (!base) return std::nullopt;
  return base->string() + "/com.quellstow.app/config.json";
}

std::optional<std::string> config_path_in(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path + "config.json";
}

std::vector<ProcessStamp> parent_chain(std::size_t limit) {
  auto read = [](int pid) -> std::optional<ProcessStamp> {
    if (pid <= 0) return std::nullopt;
    auto text = read_file_bytes(fmt::format("/proc/{}/stat", pid));
    auto line = text ? parse_proc_stat(*text) : std::nullopt;
    if (!line || line->pid != pid) return std::nullopt;
    return ProcessStamp{line->pid, line->parent, line->started, std::string(line->name)};
  };
  return walk_ancestors(static_cast<int>(::getppid()), limit, read);
}

std::string current_dir() {
  char* dir = ::getcwd(nullptr, 0);
  if (!dir) return {};
  std::string out(dir);
  std::free(dir);
  return out;
}

int process_id() { return static_cast<int>(::getpid()); }

std::expected<Finished, std::string> run_command(const std::vector<std::string>& argv) {
  // The command starts with the signal dispositions this process was started with.
  sigset_t to_default;
  sigemptyset(&to_default);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    if (is_default(sig)) sigaddset(&to_default, sig);
  }
  if (sigpipe_was_default) sigaddset(&to_default, SIGPIPE);

  // SIGHUP and SIGTERM stay blocked until the child's id is known, so none is lost.
  sigset_t pass, original_mask;
  sigemptyset(&pass);
  sigaddset(&pass, SIGHUP);
  sigaddset(&pass, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &pass, &original_mask);

  set_handler(SIGINT, SIG_IGN);
  set_handler(SIGQUIT, SIG_IGN);
  // With SIGCHLD ignored (a parent may start us so) the kernel reaps the command by itself and
  // its exit code is lost; the command gets the default too.
  set_handler(SIGCHLD, SIG_DFL);
  // A signal the wrapper was told to ignore (nohup) stays ignored by both.
  for (int sig : {SIGHUP, SIGTERM}) {
    if (sigismember(&to_default, sig)) set_handler(sig, pass_on);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &original_mask);
  posix_spawnattr_setsigdefault(&attr, &to_default);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));

  child_pid = pid;
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);

  // Wait without reaping, so the id can't be reused while a signal may still be passed on.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  int wait_err = errno;
  ::sigprocmask(SIG_BLOCK, &pass, nullptr);
  child_pid = 0;
  if (r != 0) return std::unexpected(std::string(std::strerror(wait_err)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) return Finished{info.si_status};
  return Finished{128 + info.si_status};
}

void exit_process(int code) { std::exit(code); }

}  // namespace os
