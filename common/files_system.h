// The system's side of files.h, behind files.cpp's portable part: one implementation a
// system (files_posix.cpp).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"

// The length of the random part of a temporary file's name, ".<name>.tmp-XXXXXX".
inline constexpr std::size_t kTempSuffix = 6;

// What write_file_atomic does once it knows the file: writes `bytes` into a new file in `dir`
// (unnamed where the file system allows, else named `prefix` and kTempSuffix random
// characters) with `mode` as `rule` says, flushes it, renames it over `target` and flushes
// the folder. The error is the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& dir,
                                              const std::string& prefix,
                                              const std::filesystem::path& target,
                                              std::string_view bytes, unsigned mode,
                                              ModeRule rule);
