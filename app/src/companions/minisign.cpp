/*
 * Parses the text of minisign public key and signature files and checks signatures with libsodium.
 * lines_of splits the text into lines, dropping each line's trailing \r and any trailing blank
 * lines, so parse_public_key and verify can take fields by position, base64-decode them and check
 * their lengths and two-byte algorithm tags. verify checks the signature over the data first, or
 * over its BLAKE2b hash, then the global signature over that signature plus the trusted comment,
 * and only then returns the comment. Each path that calls into libsodium calls sodium_ready first.
 */
#include "companions/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace minisign {

namespace {

bool sodium_ready() {
  // A function-local static is initialised once, even with several threads, so sodium_init runs
  // only on the first call and its result, success or failure, is kept for every later call;
  // sodium_init gives 1 when it was already initialised, which counts as ready too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strips trailing \r, spaces and tabs and leading spaces and tabs; it is used on base64 lines and
// to spot blank trailing lines, never on the trusted comment.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Example: "a\r\nb\n\n" gives "a", "b" and then "", and the trailing "" is dropped, leaving two
// lines; a blank line in the middle is kept and so changes the line count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only \r and blanks are trimmed: the trusted comment is signed as written.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("the signature library couldn't start");
  // Every 4 base64 characters give at most 3 bytes, plus 3 bytes of room: a 56-character key line
  // gets a 45-byte buffer for its 42 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored (nullptr), and the decoder must stop exactly at the end of the text,
  // so trailing junk is rejected; length is the count of bytes actually written.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("it isn't base64 text");
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  (void)sodium_ready();
  // The encoded length counts the terminating zero that sodium_bin2base64 writes: 42 bytes take 56
  // characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  // Either an untrusted comment line followed by the key line, or the key line alone; any other
  // line count is refused.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted))
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return std::unexpected("the update key isn't a minisign public key");
  auto raw = base64_decode(trim_line(key_line));
  // A key is 42 bytes: the two-byte algorithm tag, an 8-byte key id, then the 32-byte Ed25519
  // public key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected("the update key isn't a minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                        const PublicKey& key) {
  if (!sodium_ready()) return std::unexpected("the signature library couldn't start");
  constexpr std::string_view bad = "the signature isn't a minisign signature";
  auto lines = lines_of(signature_file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in that order.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(bad));
  auto sig = base64_decode(trim_line(lines[1]));
  // 74 bytes: the two-byte algorithm tag, the 8-byte key id, then a 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string(bad));
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0)
    return std::unexpected("the signature uses an algorithm this version doesn't know");
  // The key id is compared before any cryptography, so a package signed with another key gets its
  // own message.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the package was signed with another key");
  auto global = base64_decode(trim_line(lines[3]));
  // The global signature is a bare 64-byte Ed25519 signature with no tag or key id.
  if (!global || global->size() != 64) return std::unexpected(std::string(bad));

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int checked;
  if (prehashed) {
    // The largest generichash output is 64 bytes, BLAKE2b-512, computed here without a key.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(
        signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected("the package doesn't match its signature");

  // The global signature covers the signature and the trusted comment.
  std::string covered(sig->data() + 10, 64);
  // The covered bytes are the 64 signature bytes followed by the comment exactly as it stands
  // after its prefix; trailing spaces stay part of it.
  covered += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0)
    return std::unexpected("the signature's trusted comment doesn't match its signature");
  // The returned comment is the same text the global signature was just checked over.
  return std::string(lines[2].substr(kTrusted.size()));
}

}  // namespace minisign
