// Outside tools (git, gh): started in a process group of their own, read, limited in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/tools.h"

// The current environment, copied into the tool's own environment below.
extern "C" char** environ;

namespace platform {
namespace {

// Owns both ends of a pipe and closes whichever is still open when it goes out of scope; -1 marks
// an end as closed.
struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    // The pipes are close-on-exec, so other children never inherit them; the duplicates the spawn
    // makes on descriptors 1 and 2 do not carry the flag, so the tool keeps those.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
};

// Reads what is there; false at the end or on an error (io_error set).
bool drain(int fd, std::string& into, std::size_t max, bool& io_error) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Reading goes on past `max` so the tool never stalls on a full pipe, but the surplus is
      // dropped: with max 100, 90 bytes kept and 50 read, only 10 are appended.
      std::size_t room = into.size() < max ? max - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    // End of file: the caller closes this end.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Nothing more for now; the end stays open for the next poll.
    if (errno == EAGAIN) return true;
    io_error = true;
    return false;
  }
}

}  // namespace

// The program's file through PATH, absolute folders only: a relative entry (".", "") would
// be looked up in the folder the tool runs in, which is the user's project, not the system.
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  // Used only when PATH is unset.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // The last entry has no colon after it; an empty entry such as the one in "a::b" is skipped
    // below.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    // Only a regular file that this process may execute counts, so a folder or a plain file of
    // that name is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& folder,
                 const std::vector<std::pair<std::string, std::string>>& extra_env,
                 std::chrono::milliseconds limit, std::size_t max_output) {
  ToolRun run;
  auto file = find_program(program);
  // Not found: `started` stays false.
  if (!file) return run;

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An inherited entry whose name is also in `extra_env` is dropped, and the new value is
    // appended after; for example {"LANG","C"} replaces "LANG=en_US.UTF-8" with "LANG=C".
    bool replaced = false;
    for (const auto& [name, value] : extra_env)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the name as given, not the resolved path.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out, err;
  if (!out.open() || !err.open()) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a tool that asks for input reads end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers for every signal, so the tool does not inherit this
  // process's blocked or ignored signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes a new group whose id is the child's pid, which is what kill(-pid) below reaches.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads would never see end of file.
  out.close_write();
  err.close_write();
  if (rc != 0) return run;
  run.started = true;
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out.read < 0 && err.read < 0) {
      // Both outputs ended: wait for the exit itself.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      // Any waitpid failure other than EINTR ends the run as an I/O error.
      if (done == pid || (done < 0 && errno != EINTR)) {
        reaped = done == pid;
        if (!reaped) run.io_error = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {out.read, err.read})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms: a remainder under a millisecond truncates to 0 and would make
    // poll return at once.
    int ready = ::poll(fds, n, static_cast<int>(std::max<long long>(1, left.count())));
    if (ready < 0 && errno != EINTR) {
      run.io_error = true;
      break;
    }
    // Both ends are drained whichever was ready; they are non-blocking, so an idle one returns at
    // once.
    if (out.read >= 0 && !drain(out.read, run.out, max_output, run.io_error)) out.close_read();
    if (err.read >= 0 && !drain(err.read, run.err, max_output, run.io_error)) err.close_read();
    if (run.io_error) break;
  }
  if (!reaped) {
    // Past the limit (or the outputs failed): the tool and everything it started go.
    if (!run.io_error) run.timed_out = true;
    ::kill(-pid, SIGKILL);
    // Collects the killed child so it does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  // A tool ended by a signal reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace platform
