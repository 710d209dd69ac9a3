// Signatures of the permission exchange between quellstow-run and quellstow:
// HMAC-SHA256 keyed by the token over label, "\n", nonce, "\n", body.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kRequestLabel = "asking";
inline constexpr std::string_view kReplyLabel = "reply";

using Mac = std::array<std::uint8_t, 32>;

Mac compute_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body);
bool verify_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body, std::string_view mac_text);
// 64 lowercase hex digits.
std::string mac_hex(const Mac& mac);
