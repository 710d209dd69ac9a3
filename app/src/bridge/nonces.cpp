#include "bridge/nonces.h"

namespace {

void forget_old(NonceMemory& memory, std::uint64_t now_ms) {
  while (!memory.by_age.empty() && now_ms - memory.by_age.front().first >= memory.keep_ms) {
    memory.seen.erase(memory.by_age.front().second);
    memory.by_age.pop_front();
  }
}

}  // namespace

bool nonce_seen(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms) {
  forget_old(memory, now_ms);
  return memory.seen.contains(std::string(nonce));
}

NonceTake take_nonce(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms) {
  if (nonce_seen(memory, nonce, now_ms)) return NonceTake::Seen;
  if (memory.seen.size() >= memory.max) return NonceTake::Full;
  memory.seen.emplace(nonce);
  memory.by_age.emplace_back(now_ms, std::string(nonce));
  return NonceTake::Taken;
}
