// Minisign signatures: the public key and signature files that the `minisign` tool writes,
// checked with Ed25519. Both of its algorithms are accepted: "ED" signs the BLAKE2b-512 hash
// of the file, the legacy "Ed" signs the file itself. The signature's trusted comment is
// covered by its global signature, which is checked too.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a public key file (an untrusted comment line, then the key line), or the key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks `signature_file` (the text of a .minisig file) over `data` against `key`: the
// trusted comment (covered by the signature, as written after "trusted comment: "), or an
// error that says what is wrong in words a user can read.
std::expected<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                        const PublicKey& key);

// Standard base64 with padding; none-such bytes or a bad length are an error.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// Exposed for the tests.
std::string base64_encode(std::string_view bytes);

}  // namespace minisign
