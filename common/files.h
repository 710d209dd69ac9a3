// Files of the user: whole-file reads, streamed reads, atomic replacement, folders, and the
// system's error texts.
#pragma once
#include <cstdint>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// The system's text for an error number in the form the program shows:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Reads a whole regular file. The error is the errno value (ENOENT for a missing file,
// EISDIR for a folder, EINVAL for a FIFO, socket or device, which are never waited on; EFBIG
// for a file longer than `max_bytes`).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t max_bytes = SIZE_MAX);

// A regular file open for reading, for reads in pieces. Opening never waits (a FIFO put in the
// file's place is refused, not waited on). Closed when it goes out of scope; moved, not copied.
struct FileReader {
  int handle = -1;          // the system's handle
  std::uint64_t size = 0;   // the file's size when it was opened
  FileReader() = default;
  FileReader(FileReader&& other) noexcept : handle(other.handle), size(other.size) { other.handle = -1; }
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader();
};
// Opens `path` for reading. The error is the errno value, as read_file_bytes gives it (EISDIR
// for a folder, EINVAL for anything else that isn't a regular file).
std::expected<FileReader, int> open_file_reader(const std::filesystem::path& path);
// Moves the reading position to `offset` bytes from the start. The error is the errno value.
std::expected<void, int> seek_file(FileReader& file, std::uint64_t offset);
// Reads what comes next, at most `into.size()` bytes; 0 at the end. The error is the errno value.
std::expected<std::size_t, int> read_file_some(FileReader& file, std::span<char> into);

// The permission bits (those of 0777) of the file at `path`, links followed; none when there is
// no such file or it can't be looked at.
std::optional<unsigned> file_mode(const std::filesystem::path& path);

// Creates `dir` and every missing parent; folders that this call creates get `mode`.
// The error is the system's text (os_error_text).
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// How write_file_atomic sets the new file's permission bits: `mode` exactly, or `mode` less the
// process's umask (as a file the program creates anew gets them, e.g. 0666 for a cache file).
enum class ModeRule { Exact, LessUmask };

// Replaces `path` with `bytes` so that readers see the old file or the new one, never a part:
// writes an unnamed temporary file in the same folder with `mode`, flushes it to disk, names it
// and renames it over `path`, then flushes the folder (where the file system has no unnamed
// files, a named one ".<name>.tmp-XXXXXX" is written instead). When `path` is a symbolic link
// the file it points to is replaced and the link stays. The folder must exist. The error is the
// system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode = 0600,
                                                   ModeRule rule = ModeRule::Exact);

// Removes the temporary files ".<name>.tmp-XXXXXX" that a writer of `path` killed in the middle
// of write_file_atomic left beside the file (each may hold a copy of its secrets). For start-up,
// before this program writes the file. The number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);
