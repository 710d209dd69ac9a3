#include "bridge/nonces.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <string>

namespace {

// Kept for keep_ms, `max` at most: a nonce is taken once while kept, a new one refused while
// the memory is full of younger ones.
TEST(NonceMemory, TakesEachNonceOnceWithinItsTimeAndBound) {
  NonceMemory memory{.keep_ms = 1000, .max = 2};
  EXPECT_EQ(take_nonce(memory, "a", 0), NonceTake::Taken);
  EXPECT_EQ(take_nonce(memory, "a", 10), NonceTake::Seen);
  EXPECT_TRUE(nonce_seen(memory, "a", 999));
  EXPECT_FALSE(nonce_seen(memory, "b", 999));
  EXPECT_EQ(take_nonce(memory, "b", 500), NonceTake::Taken);
  EXPECT_EQ(take_nonce(memory, "c", 600), NonceTake::Full);
  EXPECT_EQ(take_nonce(memory, "c", 1000), NonceTake::Taken);  // "a" is forgotten at 1000
  EXPECT_EQ(take_nonce(memory, "a", 1001), NonceTake::Full);
  EXPECT_EQ(take_nonce(memory, "b", 1001), NonceTake::Seen);
  EXPECT_EQ(take_nonce(memory, "b", 1500), NonceTake::Taken);
  EXPECT_EQ(memory.seen.size(), 2u);
  EXPECT_EQ(memory.by_age.size(), 2u);
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A nonce may be as long as a request's head; kept, each costs the same as a short one. 4,000
// of 12,000 bytes would take 96 MB kept as they came (twice over).
TEST(NonceMemory, LongNoncesCostNoMoreThanShortOnes) {
  NonceMemory memory{.keep_ms = 3'620'000};
  const std::size_t before = heap_in_use();
  for (int i = 0; i < 4000; ++i) {
    const std::string number = std::to_string(i);
    const std::string nonce = std::string(12'000 - number.size(), 'n') + number;  // differing last
    ASSERT_EQ(take_nonce(memory, nonce, 0), NonceTake::Taken);
    ASSERT_EQ(take_nonce(memory, nonce, 1), NonceTake::Seen);
  }
  EXPECT_FALSE(nonce_seen(memory, std::string(12'000, 'n'), 2));
  const std::size_t after = heap_in_use();
  EXPECT_LT(after - std::min(after, before), 2u << 20) << after - before << " bytes for 4,000 nonces";
}

}  // namespace
