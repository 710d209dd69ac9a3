// The per-user install: finding it, unpacking into it, swapping its "current" link, and
// starting the new program once this one has gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/install.h"
#include "platform/self.h"
#include "platform/tools.h"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor (-1 means none) and closes it when it leaves scope. Copying is deleted so
// that no descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because write may take fewer bytes than it was given. It retries on EINTR and returns
// false on any other error or a zero-byte write, leaving errno for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Builds the shared error text from an action, a path and an errno value, as "Couldn't create
// <path> (<reason>)".
std::string failed(std::string_view what, const fs::path& path, int err) {
  return fmt::format("Couldn't {} {} ({})", what, path.string(), os_error_text(err));
}

// Writes the entries under `dir`, which exists and is empty. Parents are made as needed;
// nothing follows a link (the entries never pass through one, and O_NOFOLLOW makes sure).
std::expected<void, std::string> write_entries(const fs::path& dir,
                                               const std::vector<TreeEntry>& entries) {
  // Entries are handled in vector order. A folder listed after a file inside it already exists by
  // then through create_directories, which is why its mkdir tolerates EEXIST.
  for (const auto& e : entries) {
    fs::path path = dir / e.path;
    std::error_code ec;
    // Checks each ancestor between the entry and dir and refuses with ELOOP at a symlink. This
    // stops a Link entry made earlier from carrying later writes out of dir.
    for (fs::path parent = path.parent_path(); parent != dir && !parent.empty();
         parent = parent.parent_path()) {
      auto st = fs::symlink_status(parent, ec);
      if (fs::is_symlink(st)) return std::unexpected(failed("write through the link", parent, ELOOP));
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(failed("create", path.parent_path(), ec.value()));
    switch (e.kind) {
      case TreeEntry::Kind::Folder:
        // Mode bits are capped at 0755 and always include 0700, so the owner can still write into
        // the folder. An existing name is accepted only if it is a real folder, judged without
        // following links.
        if (::mkdir(path.c_str(), (e.mode & 0755) | 0700) != 0 && errno != EEXIST)
          return std::unexpected(failed("create", path, errno));
        if (!fs::is_directory(fs::symlink_status(path, ec)))
          return std::unexpected(failed("create", path, ENOTDIR));
        break;
      case TreeEntry::Kind::Link:
        // Fails with EEXIST if the name is already taken; e.data is used as the link's target
        // text.
        if (::symlink(e.data.c_str(), path.c_str()) != 0)
          return std::unexpected(failed("create the link", path, errno));
        break;
      case TreeEntry::Kind::File: {
        // O_EXCL makes a duplicate path fail instead of overwriting, and O_NOFOLLOW refuses a link
        // at the final name. The mode is capped at 0755 with owner read and write forced on.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     (e.mode & 0755) | 0600));
        if (fd.fd < 0) return std::unexpected(failed("write", path, errno));
        // Each file is fsynced so its contents are on disk before the folder is renamed into
        // place.
        if (!write_all(fd.fd, e.data) || ::fsync(fd.fd) != 0)
          return std::unexpected(failed("write", path, errno));
        break;
      }
    }
  }
  return {};
}

// Flushes the folder itself so the names created or renamed in it are durable. A failure to open
// or sync it is ignored.
void sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd >= 0) (void)::fsync(fd.fd);
}

}  // namespace

// Accepts the layout root/<version>/program, where root/current is a symlink that resolves to the
// program's folder. For example, /r/1.2/app with /r/current pointing to 1.2 gives /r. Any
// canonicalisation error counts as no install.
std::expected<std::string, std::string> install_root_of(const std::string& program) {
  fs::path folder = fs::path(program).parent_path();
  fs::path root = folder.parent_path();
  std::error_code ec;
  fs::path current = root / "current";
  if (!folder.empty() && fs::is_symlink(fs::symlink_status(current, ec))) {
    fs::path target = fs::canonical(current, ec);
    // The second canonical call overwrites ec, so the last check is on the folder's own
    // resolution.
    if (!ec && target == fs::canonical(folder, ec) && !ec) return root.string();
  }
  return std::unexpected(fmt::format(
      "Quellstow runs from {}, not from an install of its own (make install sets one up)",
      folder.string()));
}

std::expected<std::string, std::string> own_install_root() {
  auto program = own_executable_path();
  if (!program) return std::unexpected(program.error());
  return install_root_of(*program);
}

// Returns the path through "current" so it still works after a later install swaps the link. A
// non-empty name picks the sibling program of that name. Outside an install, the plain path is
// returned.
std::expected<std::string, std::string> stable_program_path(std::string_view name) {
  auto program = own_executable_path();
  if (!program) return std::unexpected(program.error());
  fs::path path(*program);
  if (!name.empty()) path = path.parent_path() / name;
  if (auto root = install_root_of(*program))
    return (fs::path(*root) / "current" / path.filename()).string();
  return path.string();
}

// Runs gzip -dc with the bytes on stdin, its stdout on a pipe and stderr on /dev/null. Fails if
// the output would exceed max_bytes, or if gzip exits non-zero or is ended by a signal.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t max_bytes) {
  // Like the other tools: a relative PATH entry would let the current folder supply "gzip".
  std::optional<std::string> gzip = find_program("gzip");
  if (!gzip) return std::unexpected("Couldn't unpack the package: gzip isn't installed");
  // An in-memory file holds the whole input, so this process only has to read gzip's output and
  // never feeds one pipe while draining another.
  Fd input(::memfd_create("quellstow-package", MFD_CLOEXEC));
  if (input.fd < 0) return std::unexpected("Couldn't unpack the package (" + os_error_text(errno) + ")");
  // Rewinds so gzip reads from the first byte.
  if (!write_all(input.fd, bytes) || ::lseek(input.fd, 0, SEEK_SET) != 0)
    return std::unexpected("Couldn't unpack the package (" + os_error_text(errno) + ")");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected("Couldn't unpack the package (" + os_error_text(errno) + ")");
  // Only the read end is owned here. The write end is closed right after spawning, so read sees
  // end-of-file once gzip exits.
  Fd read_end(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "gzip", arg1[] = "-dc";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // In the child, dup2 puts the memfd on descriptor 0 and the pipe's write end on 1. The
  // close-on-exec originals are dropped at exec.
  int spawned = ::posix_spawn(&pid, gzip->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0)
    return std::unexpected("Couldn't unpack the package: gzip didn't start (" + os_error_text(spawned) + ")");

  std::string result;
  bool too_large = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Stops at the first chunk that would pass the limit: with max 100, 90 held and 20 arriving,
    // gzip is killed rather than drained.
    if (result.size() + static_cast<std::size_t>(n) > max_bytes) {
      too_large = true;
      ::kill(pid, SIGKILL);
      break;
    }
    result.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // The child is always reaped, after a kill too, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the exit status because a killed gzip would otherwise be reported as a bad
  // file.
  if (too_large) return std::unexpected("the package unpacks to more than the program allows");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the package isn't a whole gzip file");
  return result;
}

// Unpacks into a hidden temporary folder in root, moves it to root/<version>, then points
// root/current at it. Each step is flushed before the next.
std::expected<void, std::string> install_tree(const std::string& root_text, std::string_view version,
                                              const std::vector<TreeEntry>& entries) {
  fs::path root(root_text);
  // The version must be one visible folder name other than "current". Because it can't start with
  // a dot, it never collides with the .install- or .current- temporary names.
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." ||
      version == ".." || version == "current" || version.starts_with('.'))
    return std::unexpected(fmt::format("the version {} can't name a folder", version));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(failed("create", root, ec.value()));

  std::string temp_text = (root / ".install-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so temp_text then holds the real name. The folder is
  // made 0700 and widened to 0755 below.
  if (!::mkdtemp(temp_text.data())) return std::unexpected(failed("create a folder in", root, errno));
  fs::path temp(temp_text);
  ::chmod(temp.c_str(), 0755);
  // Errors during removal are ignored; discard runs on every failure after the temporary folder
  // exists.
  auto discard = [&] { fs::remove_all(temp, ec); };

  if (auto written = write_entries(temp, entries); !written) {
    discard();
    return written;
  }
  sync_folder(temp);

  // Move the new folder into place: in one step onto a free name, or by exchanging it with an
  // older copy of the same version, which is then removed.
  fs::path target = root / std::string(version);
  // RENAME_NOREPLACE moves the folder only onto a free name. On EEXIST, RENAME_EXCHANGE swaps the
  // two atomically, so root/<version> is never absent, and temp then names the old copy.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST ||
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      discard();
      return std::unexpected(failed("move the new version to", target, err));
    }
    discard();  // now the older copy
  }
  sync_folder(root);

  // Swap the link: a new link under a temporary name, renamed over "current".
  fs::path current = root / "current";
  auto status = fs::symlink_status(current, ec);
  // A real file or folder named "current" is never replaced; a missing one is fine.
  if (fs::exists(status) && !fs::is_symlink(status))
    return std::unexpected(fmt::format("{} isn't a link; move it away and install again", current.string()));
  // The pid in the name keeps two installing processes from sharing a temporary link. A leftover
  // from the same pid is unlinked first.
  fs::path link = root / fmt::format(".current-{}", ::getpid());
  ::unlink(link.c_str());
  // The target is relative, just the version's name, so it resolves beside the link wherever root
  // lies.
  if (::symlink(std::string(version).c_str(), link.c_str()) != 0)
    return std::unexpected(failed("create the link", link, errno));
  // rename replaces "current" atomically, so readers see either the old target or the new one.
  if (::rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    ::unlink(link.c_str());
    return std::unexpected(failed("point the link at the new version:", current, err));
  }
  sync_folder(root);
  return {};
}

// Forks a child that waits until this process has ended, then execs program with the same
// environment in a new session. The parent returns as soon as the child exists.
std::expected<void, std::string> start_after_exit(const std::string& program) {
  // Everything the child needs is made before it exists: between fork and exec only calls
  // that are safe in a copy of a threaded process are made.
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  char** env = environ;
  pid_t self = ::getpid();
  // A pidfd on this process becomes readable when the process exits. If pidfd_open fails, the
  // child falls back to watching its parent id.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
  // Marked close-on-exec so programs this process starts meanwhile don't inherit it.
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected("Couldn't start the new version (" + os_error_text(err) + ")");
  }
  if (child == 0) {
    ::setsid();
    if (pidfd >= 0) {
      // Waits with no time-out until the pidfd reports the exit.
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      // Every 50 ms, checks whether the parent id has changed, which happens once this process
      // exits and the child is reparented.
      timespec pause{0, 50'000'000};
      while (::getppid() == self) ::nanosleep(&pause, nullptr);
    }
    // Nothing of the old process (its listening socket among them) reaches the new one.
    ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
    ::execve(argv[0], argv, env);
    ::_exit(127);
  }
  // Only the parent's copy is closed; the child keeps its own.
  if (pidfd >= 0) ::close(pidfd);
  return {};
}

}  // namespace platform
