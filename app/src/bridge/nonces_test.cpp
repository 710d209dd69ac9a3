#include "bridge/nonces.h"

#include <gtest/gtest.h>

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

}  // namespace
