/*
 * Computes and checks HMAC-SHA256 signatures with OpenSSL. compute_mac joins label, nonce and body
 * with line feeds and keys the HMAC with the token. verify_mac decodes a 64-digit hex MAC,
 * recomputes the MAC and compares the two in constant time.
 */
#include "common/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/hex.h"

Mac hmac_sha256(std::string_view key, std::string_view message) {
  Mac mac{};
  unsigned int len = 0;
  // HMAC writes the 32-byte SHA-256 digest straight into mac, and len receives that size.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  return mac;
}

Mac compute_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body) {
  std::string message;
  // The two extra bytes are for the two line feeds, so the appends need no reallocation.
  message.reserve(label.size() + nonce.size() + body.size() + 2);
  message.append(label).push_back('\n');
  message.append(nonce).push_back('\n');
  message.append(body);
  return hmac_sha256(token, message);
}

std::string mac_hex(const Mac& mac) { return hex_encode(mac); }

bool verify_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body, std::string_view mac_text) {
  if (token.empty()) return false;
  constexpr std::size_t given_size = std::tuple_size_v<Mac>;
  for (char c : mac_text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (mac_text.size() != 2 * given_size) return false;  // odd, or not 32 bytes
  Mac given{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    char a = mac_text[2 * i], b = mac_text[2 * i + 1];
    int lo = hex_digit_value(b);
    if (lo < 0) return false;
    // A '+' in a pair's first place counts as a zero high digit, so "+a" decodes to 0x0a like
    // "0a"; a '+' in second place is rejected.
    if (a == '+') {  // a general unsigned reader takes "+a" as 0x0a
      given[i] = static_cast<std::uint8_t>(lo);
      continue;
    }
    int hi = hex_digit_value(a);
    if (hi < 0) return false;
    given[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  Mac expected = compute_mac(token, label, nonce, body);
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths return false at once; two empty texts compare zero bytes and are equal.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
