// The strict JSON reader: whatever it accepts writes out and reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loose = json::read(text);
  auto strict = json::read(text, {.max_depth = 16, .reject_duplicates = true});
  if (strict && !loose) __builtin_trap();  // the strict rules only take away
  if (!loose) return 0;
  std::string written = json::write(*loose);
  auto again = json::read(written);
  if (!again || json::write(*again) != written) __builtin_trap();
  (void)json::write_pretty(*loose);
  return 0;
}
