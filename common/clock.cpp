/*
 * Reads the system wall clock as whole milliseconds since the epoch, clamping earlier readings to
 * zero.
 */
#include "common/clock.h"

#include <chrono>

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
