// Transcript text: one line tallied alone, and the whole text summed line by line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TokenTally tally;
  tally_transcript_line(tally, text);
  (void)tally.total();
  (void)sum_transcript_usage(text);
  return 0;
}
