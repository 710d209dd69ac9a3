// Images as plain pixels, and decoding the program's PNG files.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// An RGBA image, 4 bytes a pixel, rows top-down.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
// Decodes a PNG; none when the bytes aren't one.
std::optional<Image> decode_png(std::string_view bytes);

}  // namespace platform
