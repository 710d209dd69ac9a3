// What is playing now.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct Media {
  std::string title;                 // never empty
  std::string artist;                // the artists joined with ", "; may be empty
  bool playing = false;
  std::optional<std::string> cover;  // a data: URL
  std::uint64_t positionMs = 0;      // position at atMs
  std::uint64_t durationMs = 0;      // 0 when unknown (a live stream)
  std::uint64_t atMs = 0;            // epoch ms
};
