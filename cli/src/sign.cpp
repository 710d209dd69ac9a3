/*
 * Signs with OpenSSL's one-shot HMAC over a message built in one buffer, and renders a 32-byte
 * result as 64 lowercase hex digits.
 */
#include "sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

Mac compute_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body) {
  std::string message;
  // The two extra bytes are the newlines after the label and after the nonce.
  message.reserve(label.size() + nonce.size() + body.size() + 2);
  message.append(label).push_back('\n');
  message.append(nonce).push_back('\n');
  message.append(body);
  Mac mac{};
  unsigned int len = 0;
  // SHA-256 fills all 32 bytes of mac, so len isn't checked.
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  return mac;
}

std::string mac_hex(const Mac& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : mac) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool verify_mac(std::string_view, std::string_view, std::string_view, std::string_view,
                std::string_view) {
  return false;
}
