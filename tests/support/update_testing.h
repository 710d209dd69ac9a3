// For tests: a minisign key pair made at test time, signatures in minisign's file format,
// and small packages (ustar archives, gzip-compressed with the system's gzip).
#pragma once
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/https_testing.h"
#include "common/json.h"
#include "companions/minisign.h"

namespace test_update {

// Key sizes come from libsodium's Ed25519 constants; `id` is the 8-byte key id that minisign puts
// in both the key file and each signature.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
};

// libsodium must be initialised before any other call, so a failure aborts rather than signing
// with it half set up; each call gives a new key and a random id.
inline KeyPair make_key_pair() {
  if (sodium_init() < 0) std::abort();
  KeyPair k;
  crypto_sign_keypair(k.pk, k.sk);
  randombytes_buf(k.id, sizeof k.id);
  return k;
}

// Copies exactly `n` raw bytes, zero bytes included, so binary keys and signatures can be joined
// with `+`.
inline std::string bytes(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The public key file's text, as `minisign -G` writes it.
inline std::string public_key_file(const KeyPair& k) {
  // Sixteen hex digits plus the terminating NUL; the id is printed from its last byte to its
  // first, so id bytes 01 02 … 08 show as "0807060504030201".
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", k.id[7 - i]);
  // The encoded payload is 42 bytes: the two-letter algorithm tag, the 8-byte id and the 32-byte
  // public key.
  return std::string("untrusted comment: minisign public key ") + hex + "\n" +
         minisign::base64_encode("Ed" + bytes(k.id, 8) + bytes(k.pk, 32)) + "\n";
}

// The updater settings that trust the key, with one endpoint.
inline json::Value settings_for(const KeyPair& k, const std::string& endpoint) {
  json::Value s = json::Value::object();
  s["endpoints"] = json::Value::array({endpoint});
  // The settings hold the whole key file text, comment line included, base64-encoded once more,
  // not just the key line.
  s["pubkey"] = minisign::base64_encode(public_key_file(k));
  return s;
}

// The trusted comment scripts/package signs a release with.
inline std::string release_comment(const std::string& version, const std::string& file) {
  return "quellstow " + version + " linux-x86_64 file:" + file;
}

// A signature file's text over `data`: prehashed ("ED") or legacy ("Ed").
inline std::string sign(const KeyPair& k, const std::string& data, bool prehashed = true,
                        const std::string& trusted = "timestamp:1765000000\tfile:package.tar.gz") {
  unsigned char sig[crypto_sign_BYTES];
  // Prehashed signing signs the 64-byte BLAKE2b digest of `data`; the legacy form signs `data`
  // itself, and the tag written below must match the choice.
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, k.sk);
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), k.sk);
  }
  // The global signature covers the file signature followed by the trusted comment, so changing
  // either text makes the signature fail to verify.
  std::string covered = bytes(sig, 64) + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), k.sk);
  return "untrusted comment: signature from minisign secret key\n" +
         minisign::base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(k.id, 8) + bytes(sig, 64)) +
         "\ntrusted comment: " + trusted + "\n" + minisign::base64_encode(bytes(global, 64)) + "\n";
}

// One ustar entry: type '0' file, '5' folder, '2' symlink, '1' hard link.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  unsigned mode = 0644;
  std::string link = {};
};

inline std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    // `put` overwrites bytes of the header in place, starting at `at`.
    auto put = [&](std::size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    auto octal = [&](std::size_t at, std::size_t width, unsigned long long v) {
      char buf[32];
      // Zero-padded to width-1 digits so the field's last byte stays NUL: mode 0644 in an 8-byte
      // field becomes "0000644" and a NUL.
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
      put(at, buf);
    };
    // ustar's name field holds 100 bytes, so longer names are cut.
    put(0, e.name.substr(0, 100));
    octal(100, 8, e.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    // Only regular files carry data; folders and links record size 0.
    octal(124, 12, e.type == '0' ? e.data.size() : 0);
    octal(136, 12, 1765000000);
    h[156] = e.type;
    put(157, e.link);
    put(257, std::string("ustar\0" "00", 8));
    // The checksum is taken with its own field counted as eight spaces.
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // Six octal digits and a NUL; the eighth byte keeps the space written above.
    h.replace(148, 7, std::string(chk, 6) + '\0');
    out += h;
    if (e.type == '0') {
      out += e.data;
      // Pads data to a whole block: 700 bytes get 324 zeros (1024 in all), 512 bytes get none.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// gzip -c of the bytes, through a file in `dir`.
inline std::string gzip(const std::string& data, const std::filesystem::path& dir) {
  auto plain = dir / "gzip-input";
  std::ofstream(plain, std::ios::binary) << data;
  // `-n` leaves out the name and time stamp so equal input packs to equal bytes; gzip swaps the
  // input for `.gz`, so only that file is removed afterwards.
  std::string cmd = "gzip -n -f '" + plain.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  auto packed = read_all(plain.string() + ".gz");
  std::filesystem::remove(plain.string() + ".gz");
  return packed;
}

// A package of a stand-in program: when started it writes "started <version>" to `record`.
inline std::string stand_in_package(const std::string& version, const std::filesystem::path& record,
                                    const std::filesystem::path& dir) {
  std::string script = "#!/bin/sh\necho \"started " + version + "\" > '" + record.string() + "'\n";
  return gzip(tar({{"quellstow", '0', script, 0755},
                   {"quellstow-run", '0', "#!/bin/sh\nexit 0\n", 0755},
                   {"share", '5', "", 0755},
                   {"share/README", '0', "Quellstow " + version + "\n", 0644}}),
              dir);
}

// An update server: fixed replies by path, on the shared local HTTPS test server.
struct Served {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
};

class UpdateServer {
 public:
  UpdateServer()
      : server_([this](const SeenRequest& r) {
          std::lock_guard guard(lock_);
          auto it = replies_.find(r.target);
          // Paths with no reply set through `put` get a plain-text 404.
          if (it == replies_.end()) return TestAnswer{404, {{"Content-Type", "text/plain"}}, "not here"};
          return TestAnswer{it->second.status, {{"Content-Type", it->second.content_type}}, it->second.body};
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  // A later `put` for the same path replaces the earlier reply; the handler and `put` share
  // `lock_`.
  void put(const std::string& path, Served served) {
    std::lock_guard guard(lock_);
    replies_[path] = std::move(served);
  }
  int requests(const std::string& path) {
    int n = 0;
    // Counts only requests whose target equals `path` exactly.
    for (const auto& r : server_.requests()) n += r.target == path;
    return n;
  }
  // Gives the Accept header of the latest matching request, or an empty string when there was
  // none.
  std::string last_accept(const std::string& path) {
    std::string accept;
    for (const auto& r : server_.requests())
      if (r.target == path) accept = r.header("accept");
    return accept;
  }

 private:
  std::mutex lock_;
  std::map<std::string, Served> replies_;
  TestHttpsServer server_;  // last: it stops before the replies go
};

}  // namespace test_update
