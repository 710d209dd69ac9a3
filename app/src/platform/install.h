// The per-user install. Installed, the programs live in <root>/<version>/ (root:
// ~/.local/lib/quellstow) and <root>/current is a link to the version folder in use.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of a package to write: paths are relative and already checked.
struct TreeEntry {
  enum class Kind { File, Folder, Link };
  Kind kind = Kind::File;
  std::string path;
  std::string data;  // a file's bytes, a link's target
  unsigned mode = 0644;
};

// The root of the install that `program` (a resolved path) belongs to: its folder's parent,
// when that holds a link "current" to the program's folder. Error text otherwise.
std::expected<std::string, std::string> install_root_of(const std::string& program);
// The same for the running program.
std::expected<std::string, std::string> own_install_root();
// The running program's path as other programs should name it: <root>/current/<name> when it
// runs from an install, else its own path; the program next to it when `name` is given.
std::expected<std::string, std::string> stable_program_path(std::string_view name = {});

// Unpacks gzip-compressed bytes (with the system's gzip, found as find_program finds it); an error when they aren't a whole
// gzip stream or unpack to more than `max_bytes`.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t max_bytes);

// Writes the entries into a new folder beside <root>/<version> and moves it there in one step
// (replacing an older copy of that version), then points <root>/current at it by renaming a
// new link over the old one. Before the link is swapped nothing of <root> has changed but
// <root>/<version> for a version that isn't the current one.
std::expected<void, std::string> install_tree(const std::string& root, std::string_view version,
                                              const std::vector<TreeEntry>& entries);

// Starts `program` (no arguments, this process's environment, a session of its own) once
// this process has ended. Returns at once; the caller ends the process.
std::expected<void, std::string> start_after_exit(const std::string& program);

}  // namespace platform
