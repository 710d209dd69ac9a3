/*
 * Builds whole-file reads, atomic replacement and start-up cleanup over the system calls of
 * files_system.h. read_file_bytes reads a FileReader in 64 KiB pieces under a size cap.
 * write_file_atomic and remove_stale_temporaries both resolve links through write_target and name
 * temporaries with temp_prefix, so cleanup finds exactly the names a named-file write leaves.
 */
#include "common/files.h"

#include <cerrno>

#include "common/files_system.h"

std::string os_error_text(const std::error_code& ec) {
  // System and generic codes go through the int overload for the "text (os error N)" form; other
  // categories keep their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  auto file = open_file_reader(path);
  if (!file) return std::unexpected(file.error());
  if (file->size > max_bytes) return std::unexpected(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size));
  char buf[65536];
  for (;;) {
    auto n = read_file_some(*file, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > max_bytes) return std::unexpected(EFBIG);  // it grew while read
  }
  return out;
}

namespace {

// The file a write to `path` replaces: links are followed (a settings file kept in a dotfiles
// folder) so the link itself stays.
std::expected<std::filesystem::path, std::string> write_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // Follows at most 40 links, so a loop stops with the last path reached. A relative link resolves
  // against the link's folder, e.g. dir/link.json pointing to real.json gives dir/real.json.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    auto link = std::filesystem::read_symlink(target, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

std::string temp_prefix(const std::filesystem::path& target) {
  // For config.json the prefix is ".config.json.tmp-", to which kTempSuffix random characters are
  // added.
  return "." + target.filename().string() + ".tmp-";
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode,
                                                   ModeRule rule) {
  auto resolved = write_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& target = *resolved;
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = (dir / temp_prefix(target)).string();
  return replace_file(dir, prefix, target, bytes, mode, rule);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  auto target = write_target(path);
  if (!target) return 0;
  auto dir = target->parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = temp_prefix(*target);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only names of exactly the prefix plus kTempSuffix characters count, so
    // ".config.json.tmp-abc" or another file's temporaries stay.
    if (name.size() != prefix.size() + kTempSuffix || !name.starts_with(prefix)) continue;
    std::error_code type_ec;
    // Folders and links with a matching name stay.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}
