// The nonces of the signed /decide requests the hook server has taken, so that a signed request
// (or its head) sent again is refused: each is taken once.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_set>

struct NonceMemory {
  // A nonce is kept as its SHA-256: a nonce may be as long as a request's head, and whatever
  // its length each costs the same few dozen bytes.
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  // How long a nonce is kept (as long as an ask can be held, and its request read) and how
  // many are kept at most: 65,536 take a few MiB, and only clients holding the token add any.
  std::uint64_t keep_ms = 0;
  std::size_t max = 65536;
  std::unordered_set<Digest, DigestHash> seen;
  std::deque<std::pair<std::uint64_t, Digest>> by_age;  // when each was taken, oldest first
};

enum class NonceTake {
  Taken,  // new: kept from now on
  Seen,   // taken before, within keep_ms
  Full,   // new, but `max` younger nonces are kept: not taken
};

// Takes a nonce at `now_ms` (a steady clock's milliseconds), forgetting those older than keep_ms.
NonceTake take_nonce(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms);
// Whether the nonce was taken within keep_ms; takes nothing.
bool nonce_seen(NonceMemory& memory, std::string_view nonce, std::uint64_t now_ms);
