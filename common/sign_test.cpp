/*
 * Tests the signing helpers: hmac_sha256 against standard test vectors and values from an
 * independent implementation, compute_mac's message layout, verify_mac's rules for the hex text,
 * and same_secret. from_hex turns a hex literal into raw key bytes. kToken is a fixed 32-character
 * token that the cases share.
 */
#include "common/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  // Two digits make each byte; an odd last digit is dropped because the loop needs i + 1 < size.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(Sign, Rfc4231Vectors) {
  struct Vector {
    const char* name;
    std::string key, data;
    const char* mac;
  };
  // Vectors 6 and 7 use a 131-byte key, longer than SHA-256's 64-byte block, so that key is hashed
  // before use.
  const std::vector<Vector> vectors = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    // mac_hex gives lowercase digits, matching how the expected values are written.
    EXPECT_EQ(mac_hex(hmac_sha256(v.key, v.data)), v.mac);
  }
}

TEST(Sign, MacCoversLabelNonceAndBodyJoinedByLineFeeds) {
  EXPECT_EQ(compute_mac(kToken, "asking", "n1", "{\"a\":1}"),
            hmac_sha256(kToken, "asking\nn1\n{\"a\":1}"));
  // Keys of exactly one block are used as they are, longer ones hashed first (values from an
  // independent HMAC implementation).
  EXPECT_EQ(mac_hex(compute_mac(std::string(64, 'k'), "asking", "n", "body")),
            "1942f6bf74971333f5a3495b5de40139efd3854e24613fce80864ee9c9fd0823");
  // 64 bytes is exactly one block and 65 is one over, so these two cases sit on either side of the
  // point where the key starts being hashed.
  EXPECT_EQ(mac_hex(compute_mac(std::string(65, 'k'), "asking", "n", "body")),
            "256a47aa9f9054d28531c1cc6011b1168122a9261d8aaeacd1367b7e6bafc065");
  auto base = compute_mac(kToken, kRequestLabel, "nonce-0123456789", "body");
  // Changing the label, one nonce digit or one body letter each changes the MAC.
  EXPECT_NE(base, compute_mac(kToken, kReplyLabel, "nonce-0123456789", "body"));
  EXPECT_NE(base, compute_mac(kToken, kRequestLabel, "nonce-0123456788", "body"));
  EXPECT_NE(base, compute_mac(kToken, kRequestLabel, "nonce-0123456789", "bodY"));
}

TEST(Sign, VerifyMacTextRules) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string body = R"({"tool_name":"Bash"})";
  const std::string good = mac_hex(compute_mac(kToken, kRequestLabel, nonce, body));
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plus_bad = good;
  // Index 1 is the second digit of the first byte, where '+' is never accepted.
  plus_bad[1] = '+';
  struct Case {
    const char* name;
    std::string mac;
    bool ok;
  };
  // Lengths 62, 63, 65 and 66 fail the 64-digit check, "zz" and "0g" fail hex decoding, and the
  // non-ASCII case keeps 64 bytes but fails the byte check.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"upper case", upper, true},
      {"plus in second place", plus_bad, false},
      {"63 digits", good.substr(0, 63), false},
      {"65 digits", good + "0", false},
      {"62 digits", good.substr(0, 62), false},
      {"66 digits", good + "00", false},
      {"not hex", "zz" + good.substr(2), false},
      {"half hex", "0g" + good.substr(2), false},
      {"non-ASCII", good.substr(0, 62) + "\xc3\xa9", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_mac(kToken, kRequestLabel, nonce, body, c.mac), c.ok);
  }
  // A first byte below 0x10 is written "0x"; "+x" reads as the same byte, like a general
  // unsigned-number reader.
  bool seen = false;
  // Tries nonces "n0", "n1" and so on until a MAC starts with '0', about one in sixteen, then
  // swaps that digit for '+'; seen records that one was found.
  for (int i = 0; i < 1000 && !seen; ++i) {
    auto nonce_i = "n" + std::to_string(i);
    auto mac = mac_hex(compute_mac(kToken, kRequestLabel, nonce_i, body));
    if (mac[0] != '0') continue;
    seen = true;
    mac[0] = '+';
    EXPECT_TRUE(verify_mac(kToken, kRequestLabel, nonce_i, body, mac));
  }
  EXPECT_TRUE(seen);
  // The same hex MAC fails under another label or a longer nonce.
  EXPECT_FALSE(verify_mac(kToken, kReplyLabel, nonce, body, good));
  EXPECT_FALSE(verify_mac(kToken, kRequestLabel, nonce + "x", body, good));
  // An empty token never verifies, not even against the MAC of an empty key.
  EXPECT_FALSE(verify_mac("", kRequestLabel, nonce, body,
                          mac_hex(compute_mac("", kRequestLabel, nonce, body))));
}

TEST(Sign, SameSecret) {
  EXPECT_TRUE(same_secret(kToken, kToken));
  EXPECT_FALSE(same_secret(kToken, kToken.substr(1)));
  EXPECT_FALSE(same_secret(kToken, "1" + kToken.substr(1)));
  EXPECT_TRUE(same_secret("", ""));
}
