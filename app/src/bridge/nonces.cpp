/*
 * Remembers each taken nonce as its SHA-256 digest, in a set for lookup and a deque ordered by
 * age. Both calls first drop nonces from the deque's front whose age has reached keep_ms.
 */
#include "bridge/nonces.h"

#include <openssl/sha.h>

namespace {

NonceMemory::Digest digest_of(std::string_view nonce) {
  NonceMemory::Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), out.data());
  return out;
}

void forget_old(NonceMemory& memory, std::uint64_t now_ms) {
  // The cut is inclusive: with keep_ms 1000, a nonce taken at 0 is forgotten at 1000.
  while (!memory.by_age.empty() && now_ms - memory.by_age.front().first >= memory.keep_ms) {
    memory.seen.erase(memory.by_age.front().second);
    memory.by_age.pop_front();
  }
}

}  // namespace

bool nonce_seen(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms) {
  forget_old(memory, now_ms);
  return memory.seen.contains(digest_of(nonce));
}

NonceTake take_nonce(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms) {
  forget_old(memory, now_ms);
  const NonceMemory::Digest digest = digest_of(nonce);
  if (memory.seen.contains(digest)) return NonceTake::Seen;
  // A nonce already seen reports Seen before the bound is checked, even when the memory is full.
  if (memory.seen.size() >= memory.max) return NonceTake::Full;
  memory.seen.insert(digest);
  memory.by_age.emplace_back(now_ms, digest);
  return NonceTake::Taken;
}
