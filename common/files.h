// Files of the user: whole-file reads, atomic replacement, folders, and the system's error texts.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <filesystem>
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

// Creates `dir` and every missing parent; folders that this call creates get `mode`.
// The error is the system's text (os_error_text).
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

// Replaces `path` with `bytes` so that readers see the old file or the new one, never a part:
// writes an unnamed temporary file in the same folder with `mode`, flushes it to disk, names it
// and renames it over `path`, then flushes the folder (where the file system has no unnamed
// files, a named one ".<name>.tmp-XXXXXX" is written instead). When `path` is a symbolic link
// the file it points to is replaced and the link stays. The folder must exist. The error is the
// system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// Removes the temporary files ".<name>.tmp-XXXXXX" that a writer of `path` killed in the middle
// of write_file_atomic left beside the file (each may hold a copy of its secrets). For start-up,
// before this program writes the file. The number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);
