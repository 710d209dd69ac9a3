// What is playing now.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct Media {
  std::string title;
  std::string artist;
  bool playing = false;
  std::optional<std::string> cover;  // a data: URL
  std::uint64_t positionMs = 0;
  std::uint64_t durationMs = 0;
  std::uint64_t atMs = 0;
};
