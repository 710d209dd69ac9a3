// Processes from /proc: the owner of a loopback TCP connection, the chain of ancestors, a
// process's children and arguments, and watches on processes that end (pidfds).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <string>

#include "common/files.h"
#include "common/proc_text.h"
#include "platform/linux/formats.h"
#include "platform/processes.h"

namespace platform {

namespace {

std::string read_small_file(const std::string& path) { return read_file_bytes(path).value_or(""); }

bool is_pid_name(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view stat) {
  auto line = parse_proc_stat(stat);
  if (!line) return std::nullopt;
  return ProcessStat{line->pid, line->parent, std::string(line->name), line->started};
}

std::optional<ProcessStat> read_process(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto stat = parse_process_stat(text);
  if (!stat || stat->pid != pid) return std::nullopt;
  return stat;
}

std::optional<std::uint64_t> parse_tcp_socket_inode(std::string_view table,
                                                    std::uint16_t client_port,
                                                    std::uint16_t server_port) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (const auto& row : parse_proc_net_tcp(table)) {
    std::uint32_t local_addr = 0, remote_addr = 0;
    std::uint16_t local_port = 0, remote_port = 0;
    if (!parse_proc_net_v4_end(row.local, local_addr, local_port) ||
        !parse_proc_net_v4_end(row.remote, remote_addr, remote_port))
      continue;
    if (local_addr != loopback || remote_addr != loopback) continue;
    if (local_port != client_port || remote_port != server_port) continue;
    if (!row.inode || *row.inode == 0) continue;
    return *row.inode;
  }
  return std::nullopt;
}

namespace {

// Whether the user's own process `pid` holds the socket (`wanted`: "socket:[<inode>]").
bool holds_socket(int pid, const std::string& wanted, uid_t me) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0 || info.st_uid != me) return false;
  dir += "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  char target[64];
  while (dirent* entry = readdir(fds)) {
    if (!is_pid_name(entry->d_name)) continue;
    std::string link = dir + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == wanted.size() &&
        wanted.compare(0, wanted.size(), target, static_cast<std::size_t>(n)) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

// How deep below a near process the client is looked for (Claude Code, the shell of its hook
// line, the hook's command), and how many of its descendants at most.
constexpr int kNearDepth = 3;
constexpr std::size_t kNearProcesses = 256;

}  // namespace

std::optional<int> tcp_client_process(std::uint16_t client_port, std::uint16_t server_port,
                                      const std::vector<int>& near) {
  auto inode = parse_tcp_socket_inode(read_small_file("/proc/net/tcp"), client_port, server_port);
  if (!inode) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  const uid_t me = getuid();

  // The descendants of the near processes first: a handful of processes, read at once.
  std::vector<int> level = near;
  std::vector<int> looked;
  for (int depth = 0; depth < kNearDepth && !level.empty(); ++depth) {
    std::vector<int> next;
    for (int pid : level) {
      for (const auto& child : process_children(pid)) {
        if (looked.size() >= kNearProcesses) break;
        if (std::find(looked.begin(), looked.end(), child.pid) != looked.end()) continue;
        looked.push_back(child.pid);
        if (holds_socket(child.pid, wanted, me)) return child.pid;
        next.push_back(child.pid);
      }
    }
    level = std::move(next);
  }

  std::vector<int> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = 0;
      if (is_pid_name(entry->d_name) && parse_whole_number(std::string_view(entry->d_name), pid))
        pids.push_back(pid);
    }
    closedir(proc);
  }
  // The hook's client has just started: the newest processes come first.
  std::sort(pids.begin(), pids.end(), std::greater<>());
  for (int pid : pids)
    if (std::find(looked.begin(), looked.end(), pid) == looked.end() && holds_socket(pid, wanted, me))
      return pid;
  return std::nullopt;
}

std::vector<ProcessStat> process_ancestors(
    int pid, std::size_t limit, const std::function<std::optional<ProcessStat>(int)>& read) {
  return walk_ancestors(pid, limit, read);
}

std::vector<ProcessStat> process_children(int pid) {
  std::vector<ProcessStat> children;
  if (pid <= 0) return children;
  auto add = [&](int child) {
    if (std::any_of(children.begin(), children.end(), [&](const ProcessStat& c) { return c.pid == child; }))
      return;
    // The list may be stale by a moment: a child that went, or whose id is reused, is left out.
    if (auto stat = read_process(child); stat && stat->parent == pid) children.push_back(std::move(*stat));
  };
  // Each thread lists the children it started; all of a process's threads together list them all.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool listed = false;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (!is_pid_name(entry->d_name)) continue;
      auto text = read_file_bytes(tasks + "/" + entry->d_name + "/children");
      if (!text) continue;
      listed = true;
      for (auto field : split_fields(*text)) {
        int child = 0;
        if (parse_whole_number(field, child)) add(child);
      }
    }
    closedir(dir);
  }
  if (listed) return children;
  // A kernel without the children lists: every process's parent is read instead.
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int other = 0;
      if (!is_pid_name(entry->d_name) || !parse_whole_number(std::string_view(entry->d_name), other)) continue;
      if (auto stat = read_process(other); stat && stat->parent == pid) add(other);
    }
    closedir(proc);
  }
  return children;
}

std::optional<std::vector<std::string>> process_arguments(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

bool same_process(const ProcessStat& process) {
  if (process.pid <= 0) return false;
  auto text = read_small_file("/proc/" + std::to_string(process.pid) + "/stat");
  auto now = parse_proc_stat(text);
  // A process that has ended but was not reaped yet (a zombie) is listed until it is.
  return now && now->pid == process.pid && now->started == process.started && now->state != 'Z' &&
         now->state != 'X';
}

std::optional<ProcessStat> read_own_process(int pid, std::uint64_t started) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto text = read_small_file(dir + "/stat");
  auto now = parse_proc_stat(text);
  if (!now || now->pid != pid || now->started != started || now->state == 'Z' || now->state == 'X')
    return std::nullopt;
  // Whoever owns the process: a process of another user that the id came to name meanwhile
  // would have another start.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || info.st_uid != getuid()) return std::nullopt;
  return ProcessStat{now->pid, now->parent, std::string(now->name), now->started};
}

// A pidfd, readable once the process has ended.
struct ProcessWatch {
  int fd = -1;
};

std::expected<ProcessWatch*, std::string> watch_process(const ProcessStat& process) {
  if (process.pid <= 0) return std::unexpected(std::string("no such process"));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (fd < 0) {
    int error = errno;
    if (error == ESRCH) return std::unexpected(std::string("the process has ended"));
    return std::unexpected(os_error_text(error));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The watch holds the id from here on: when the process under it now is the one meant, it
  // is the one watched; else the one meant ended before.
  if (!same_process(process)) {
    ::close(fd);
    return std::unexpected(std::string("the process has ended"));
  }
  return new ProcessWatch{fd};
}

void end_process_watch(ProcessWatch* watch) {
  ::close(watch->fd);
  delete watch;
}

struct ProcessWakeup {
  int fd = -1;
};

std::expected<ProcessWakeup*, std::string> make_process_wakeup() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return new ProcessWakeup{fd};
}

void signal_process_wakeup(ProcessWakeup* wakeup) {
  std::uint64_t one = 1;
  ssize_t n = ::write(wakeup->fd, &one, sizeof one);  // fails only with the counter full: awake
  (void)n;
}

std::vector<std::size_t> wait_for_process_ends(const std::vector<ProcessWatch*>& watches,
                                               int timeout_ms, ProcessWakeup* wakeup) {
  std::vector<pollfd> polls;
  polls.reserve(watches.size() + 1);
  for (const ProcessWatch* watch : watches) polls.push_back(pollfd{watch->fd, POLLIN, 0});
  if (wakeup) polls.push_back(pollfd{wakeup->fd, POLLIN, 0});
  int ready = ::poll(polls.data(), polls.size(), timeout_ms < 0 ? -1 : timeout_ms);
  std::vector<std::size_t> ended;
  if (ready <= 0) return ended;
  if (wakeup && polls.back().revents) {
    std::uint64_t count = 0;
    ssize_t n = ::read(wakeup->fd, &count, sizeof count);  // takes every signal so far
    (void)n;
  }
  for (std::size_t i = 0; i < watches.size(); ++i)
    if (polls[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ended.push_back(i);
  return ended;
}

}  // namespace platform
