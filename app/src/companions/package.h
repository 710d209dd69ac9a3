// The contents of an update package: a tar archive (ustar) read in memory, each entry checked
// before anything is written: no absolute paths, no "..", no links that leave the package's
// folder, nothing but folders, files and such links.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install.h"

namespace package {

// The entries in archive order, paths relative to the package's folder ("./" removed,
// folders without a trailing "/"). The error names the offending entry.
std::expected<std::vector<platform::TreeEntry>, std::string> read_tar(std::string_view tar);

}  // namespace package
