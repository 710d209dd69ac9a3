/*
 * Reads a ustar archive held in memory into a list of tree entries, and refuses the whole package
 * at the first entry that fails a check. read_tar walks the archive one 512-byte header at a time.
 * field and octal decode the header slots, checksum_ok checks the header sum, and clean_path turns
 * each entry name and each link target into a plain relative path. Two sets carry state across
 * entries: the paths already taken, so duplicates are refused, and the links seen so far, so no
 * later entry may sit beneath one.
 */
#include "companions/package.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>

namespace package {

namespace {

// Headers take one block each, and entry data is padded up to a whole number of blocks.
constexpr std::size_t kBlock = 512;

// Tar text slots end in a NUL only when the text is shorter than the slot, so the slot is cut at
// the first NUL if it has one.
std::string_view field(std::string_view header, std::size_t at, std::size_t size) {
  std::string_view f = header.substr(at, size);
  auto end = f.find('\0');
  return end == std::string_view::npos ? f : f.substr(0, end);
}

// An octal number field: digits, surrounded by blanks or NULs.
std::optional<std::uint64_t> octal(std::string_view header, std::size_t at, std::size_t size) {
  std::string_view f = header.substr(at, size);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  // For "0000644\0" the digits give 6*64 + 4*8 + 4 = 420, and the NUL after them is allowed by the
  // loop below.
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // The largest value let through is 2^61-1, and 2^61-1 times 8 plus 7 is exactly UINT64_MAX, so
    // the next step cannot wrap.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  // A slot holding only blanks or NULs is refused rather than read as zero.
  if (!any) return std::nullopt;
  return value;
}

bool checksum_ok(std::string_view header) {
  // The sum of all 512 bytes, taken as unsigned, must equal the stored number, with the 8-byte
  // slot at 148 counted as spaces (8 × 32 = 256).
  auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The entry's path made relative and plain; an error for an absolute path or "..".
std::expected<std::string, std::string> clean_path(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(fmt::format("the package holds an absolute path ({})", name));
  std::string out;
  // Empty and "." parts drop out, so "./a//b/" becomes "a/b" and "./" becomes empty, which the
  // caller handles.
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("the package holds a path that leaves its folder");
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// Every step keeps at at or below tar.size(), so tar.size() - at never wraps.
std::expected<std::vector<platform::TreeEntry>, std::string> read_tar(std::string_view tar) {
  std::vector<platform::TreeEntry> entries;
  std::set<std::string> seen, links;
  std::size_t at = 0;
  for (;;) {
    if (tar.size() - at < kBlock) return std::unexpected("the package is cut short");
    std::string_view header = tar.substr(at, kBlock);
    at += kBlock;
    // A single all-zero block ends the reading, and any bytes after it are ignored.
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    if (!field(header, 257, 6).starts_with("ustar") || !checksum_ok(header))
      return std::unexpected("the package isn't a tar archive");
    auto size = octal(header, 124, 12);
    auto mode = octal(header, 100, 8);
    if (!size || !mode) return std::unexpected("the package isn't a tar archive");
    std::string name(field(header, 0, 100));
    std::string_view prefix = field(header, 345, 155);
    // Long names are split across the prefix and name slots, and are joined again with '/'.
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    char type = header[156];

    // The size is checked against the bytes left before it is rounded, so the rounding below
    // cannot overflow. Size 700 moves at by 1024, which is two blocks, and size 0 moves it by
    // nothing.
    if (*size > tar.size() - at) return std::unexpected("the package is cut short");
    std::string_view data = tar.substr(at, *size);
    at += (*size + kBlock - 1) / kBlock * kBlock;
    // The last entry's padding must be present too.
    if (at > tar.size()) return std::unexpected("the package is cut short");

    auto path = clean_path(name);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) {
      // An entry like "./" names the package's folder itself and is skipped.
      if (type == '5') continue;  // the package's folder itself
      return std::unexpected("the package holds an entry without a name");
    }
    // Nothing may be written through a link of the package itself.
    for (auto slash = path->find('/'); slash != std::string::npos; slash = path->find('/', slash + 1))
      if (links.contains(path->substr(0, slash)))
        return std::unexpected(fmt::format("the package writes through its link {}", path->substr(0, slash)));
    // Duplicates are judged after cleaning, so "a" and "./a" collide. The link check above only
    // knows links that came earlier in the archive.
    if (!seen.insert(*path).second)
      return std::unexpected(fmt::format("the package holds {} twice", *path));

    platform::TreeEntry entry;
    entry.path = *path;
    // Only the 0755 bits are kept, so 0777 and 04755 both become 0755. Setuid, setgid, sticky and
    // group or other write bits are dropped.
    entry.mode = static_cast<unsigned>(*mode & 0755);
    // A type byte of '\0' is taken as a regular file, the same as '0'.
    if (type == '0' || type == '\0') {
      entry.kind = platform::TreeEntry::Kind::File;
      entry.data = std::string(data);
    } else if (type == '5') {
      entry.kind = platform::TreeEntry::Kind::Folder;
    } else if (type == '2') {
      // A link may only point down from where it lies: relative and without "..".
      std::string target(field(header, 157, 100));
      auto clean = clean_path(target);
      // ".." anywhere makes clean_path fail, and "./" cleans to empty. Both are refused.
      if (target.empty() || target.starts_with('/') || !clean || clean->empty())
        return std::unexpected(fmt::format("the package's link {} points outside its folder", *path));
      entry.kind = platform::TreeEntry::Kind::Link;
      // The raw target is stored, not the cleaned one.
      entry.data = target;
      // Recorded so that later entries beneath this path are refused.
      links.insert(*path);
    } else {
      // Any other type, a hard link ('1') for one, is refused.
      return std::unexpected(fmt::format("the package holds {}, which is neither a file, a folder nor a link", *path));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace package
