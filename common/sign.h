// Signatures of the permission exchange between quellstow-run and quellstow:
// HMAC-SHA256 keyed by the token over label, "\n", nonce, "\n", body.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kRequestLabel = "asking";
inline constexpr std::string_view kReplyLabel = "reply";
// The head of a request is signed apart from its body, so that the server knows a client with
// the token before it takes the body on: compute_mac(token, kHeadLabel, nonce, length), the
// length being the body's Content-Length in decimal. Sent as kHeadMacHeader.
inline constexpr std::string_view kHeadLabel = "asking-head";
inline constexpr std::string_view kHeadMacHeader = "X-Quellstow-Head-Mac";
// The permission hook line: quellstow-run --decide <port> --settings-dir '<folder>', where the
// folder holds the desktop program's config.json (port and token).
inline constexpr std::string_view kSettingsDirFlag = "--settings-dir";
// The event hook line: quellstow-run --event <port> --settings-dir '<folder>'. Its POST /hook
// names the processes above it, so that the desktop program learns Claude Code's process even
// after the line has ended: "<pid>:<start>:<name>" for its parent and that one's ancestors,
// nearest first, a blank between (the start: /proc/<pid>/stat's starttime; the name: its
// process name, in hexadecimal digits).
inline constexpr std::string_view kEventFlag = "--event";
inline constexpr std::string_view kProcessesHeader = "X-Quellstow-Processes";

using Mac = std::array<std::uint8_t, 32>;

// Plain HMAC-SHA256 (RFC 2104): keys longer than a block are hashed first.
// Exposed for the tests.
Mac hmac_sha256(std::string_view key, std::string_view message);
// hmac_sha256(token, label + "\n" + nonce + "\n" + body).
Mac compute_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body);
// True when `mac_text` is the hex form (either case) of compute_mac's result; an empty token
// never verifies. The bytes are compared in constant time.
bool verify_mac(std::string_view token, std::string_view label, std::string_view nonce,
                std::string_view body, std::string_view mac_text);
// Constant-time equality of two secrets (tokens): the time taken doesn't depend on where they
// differ. Texts of different lengths are unequal.
bool same_secret(std::string_view a, std::string_view b);
// 64 lowercase hex digits.
std::string mac_hex(const Mac& mac);
