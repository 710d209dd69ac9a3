// The system calls of files.h (POSIX, with Linux's unnamed files where they exist).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/files_system.h"
#include "common/random.h"

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileReader::~FileReader() {
  if (handle >= 0) ::close(handle);
}

std::expected<FileReader, int> open_file_reader(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  FileReader file;
  file.handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.handle < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(file.handle, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  file.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return file;
}

std::expected<void, int> seek_file(FileReader& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(EOVERFLOW);
  if (::lseek(file.handle, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

std::expected<std::size_t, int> read_file_some(FileReader& file, std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(file.handle, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::optional<unsigned> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 0777);
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(os_error_text(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // Made meanwhile by someone else is fine; a dangling link in the folder's place is not.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error_text(err));
  }
  return {};
}

namespace {

std::string temp_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTempSuffix];
  if (!fill_random(bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned n = counter++ ^ static_cast<unsigned>(::getpid()) * 2654435761u;
    for (auto& b : bytes) b = static_cast<unsigned char>(n), n = n * 1103515245u + 12345u;
  }
  std::string out;
  for (auto b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

bool write_all(int fd, std::string_view bytes, int& err) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& dir,
                                              const std::string& prefix,
                                              const std::filesystem::path& target,
                                              std::string_view bytes, unsigned mode,
                                              ModeRule rule) {
  int err = 0;
  // Files are created with `mode` less the umask; Exact sets `mode` itself afterwards.
  auto set_mode = [&](int fd) { return rule == ModeRule::LessUmask || ::fchmod(fd, mode) == 0; };

  // An unnamed file gets a name only once it is whole, just before it replaces the old one, so
  // a writer killed while writing leaves nothing behind.
  Fd anon{::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)};
  if (anon.fd >= 0) {
    if (!set_mode(anon.fd) || !write_all(anon.fd, bytes, err) || ::fsync(anon.fd) != 0) {
      if (err == 0) err = errno;
      return std::unexpected(os_error_text(err));
    }
    const std::string self = "/proc/self/fd/" + std::to_string(anon.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = prefix + temp_suffix();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) continue;
        break;  // no /proc, or a file system that can't: write a named file instead
      }
      if (::rename(name.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(name.c_str());
        return std::unexpected(os_error_text(err));
      }
      Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself has happened
      return {};
    }
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(os_error_text(errno));
  }

  // Without unnamed files: a named temporary file (only its user may read it until Exact sets
  // the mode), removed again on failure; one left by a killed writer is removed at the next
  // start (remove_stale_temporaries).
  std::string name;
  Fd f;
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    name = prefix + temp_suffix();
    f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  rule == ModeRule::Exact ? 0600 : mode);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::unlink(name.c_str());
    return std::unexpected(os_error_text(e));
  };
  if (!set_mode(f.fd)) return fail(errno);
  if (!write_all(f.fd, bytes, err)) return fail(err);
  if (::fsync(f.fd) != 0) return fail(errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(name.c_str(), target.c_str()) != 0) return fail(errno);
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself has happened
  return {};
}
