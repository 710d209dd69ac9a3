/*
 * Checks the compiled-in asset table against the page's build folder, the serving of paths and
 * their fall-backs, the policy builder, and the program's built-in identity and updater settings.
 * The helpers read files, compute CSP sha256 source texts with OpenSSL, and pick the first script
 * key in the table.
 */
#include "core/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "companions/updater.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns "'sha256-" + base64 of the 32-byte digest + "'". EVP_EncodeBlock writes 44 characters
// plus a NUL, which fits in the 64-byte buffer.
std::string sha256_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Returns an empty string when the table holds no .js entry.
std::string script_key(const AssetTable& table) {
  for (const auto& e : table.entries)
    if (e.key.ends_with(".js")) return std::string(e.key);
  return {};
}

}  // namespace

// The compiled-in table holds exactly the page's built files, byte for byte, and one policy
// hash for each script file.
TEST(AssetTable, MatchesTheBuiltPage) {
  AssetTable table = embedded_asset_table();
  std::filesystem::path root = std::string(embedded_asset_source_dir());
  std::set<std::string> on_disk;
  // Collects every regular file under the build folder as a "/"-prefixed key with forward slashes,
  // the same form as the table keys.
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) on_disk.insert("/" + std::filesystem::relative(e.path(), root).generic_string());
  std::set<std::string> in_table;
  std::set<std::string> expected_hashes;
  for (const auto& e : table.entries) {
    in_table.insert(std::string(e.key));
    auto bytes = asset_get(table, e.key);
    ASSERT_TRUE(bytes) << e.key;
    // The key without its leading "/" is the file's path relative to the build folder.
    EXPECT_EQ(*bytes, read_file(root / std::string(e.key).substr(1))) << e.key;
    // No entry may be 16 or more bytes larger compressed than unpacked.
    EXPECT_LT(e.brotli.size(), bytes->size() + 16) << e.key;
    if (e.key.ends_with(".js")) expected_hashes.insert(sha256_hash(*bytes));
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(in_table.contains("/index.html"));
  std::set<std::string> hashes(table.global_hashes.begin(), table.global_hashes.end());
  EXPECT_EQ(hashes, expected_hashes);
  // 53 = 8 characters for "'sha256-", 44 base64 characters and the closing quote.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetTable, ServesPagesWithThePolicyAndFallsBackToIndex) {
  AppContext context = build_app_context();
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index%2Ehtml", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},     // "/index" + ".html"
      {"/x", "/index.html", "text/html"},         // nothing matches: the page
      {"/assets/", "/index.html", "text/html"},   // a folder without index.html
  };
  std::string policy = context.security_policy;
  for (const auto& c : cases) {
    auto served = serve_asset(context, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // The base policy has no script-src, so serving appends one directly after it.
    EXPECT_TRUE(served->csp.starts_with(policy + "; script-src 'self'")) << served->csp;
    for (auto h : context.assets.global_hashes) EXPECT_NE(served->csp.find(h), std::string::npos);
  }
  std::string js = script_key(context.assets);
  ASSERT_FALSE(js.empty());
  auto script = serve_asset(context, js);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_EQ(script->csp, "");  // only pages carry the policy
  // Exactly one script hash, which must be that of the served script.
  ASSERT_EQ(context.assets.global_hashes.size(), 1u);
  EXPECT_EQ(sha256_hash(script->bytes), context.assets.global_hashes[0]);
}

TEST(AssetTable, ABrokenStreamCountsAsMissing) {
  const std::string good_page = "<p>page</p>";
  // A valid brotli stream of "<p>page</p>" made by the table's own generator would do; an
  // uncompressed meta-block written by hand keeps the fixture small.
  std::string page_stream = "\x0b\x05\x80" + good_page + "\x03";
  // One entry holds bytes that are not a brotli stream; the other holds a small hand-made stream.
  const AssetEntry entries[] = {{"/broken.html", "not brotli at all"}, {"/index.html", page_stream}};
  AppContext context;
  context.security_policy = "default-src 'self'";
  context.assets = {entries, {}};
  ASSERT_EQ(asset_get(context.assets, "/index.html"), good_page);
  EXPECT_EQ(asset_get(context.assets, "/broken.html"), std::nullopt);
  EXPECT_EQ(asset_get(context.assets, "/nothing"), std::nullopt);
  // The broken page is skipped like a missing one, and serving falls back to /index.html.
  auto served = serve_asset(context, "/broken.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  // With no hashes in the table, script-src holds only 'self'.
  EXPECT_EQ(served->csp, "default-src 'self'; script-src 'self'");
}

TEST(AppContext, PolicyAddsScriptSourcesOnce) {
  // The existing script-src keeps its place and gets the sources appended; an empty piece after a
  // trailing ';' is dropped.
  EXPECT_EQ(policy_with_scripts("default-src 'self'; script-src 'none'", {"'sha256-x'"}),
            "default-src 'self'; script-src 'none' 'self' 'sha256-x'");
  EXPECT_EQ(policy_with_scripts("default-src 'self';", {}), "default-src 'self'; script-src 'self'");
}

TEST(AppContext, CarriesTheProgramsIdentity) {
  AppContext c = build_app_context();
  EXPECT_EQ(kAppIdentifier, "com.quellstow.app");
  // The program version must parse as 0.5.0 with no pre-release part.
  auto v = updater::parse_version(kAppVersion);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_EQ(kAppVersion, QS_VERSION);
  EXPECT_TRUE(c.security_policy.starts_with(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "));
  ASSERT_TRUE(c.icon);
  EXPECT_EQ(c.icon->width, 128);
  EXPECT_EQ(c.icon->rgba.size(), 128u * 128u * 4u);
  std::vector<std::string> keys;
  for (auto& [k, _] : c.updater.items()) keys.push_back(k);
  // Exactly these three updater keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_TRUE(c.updater["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(c.updater["endpoints"][0].get<std::string>().ends_with("/updates/quellstow/latest.json"));
  EXPECT_EQ(c.updater["windows"]["installMode"], "passive");
  // The key text: empty in a build without a release key (it checks for no updates), else
  // base64 of a two-line minisign public key file.
  std::string pubkey = c.updater["pubkey"];
  // In a build without a release key there is nothing more to check.
  if (pubkey.empty()) return;
  EXPECT_EQ(pubkey.size(), 152u);
  // A 152-character base64 text decodes to at most 114 bytes, so 200 is enough room.
  unsigned char decoded[200];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(pubkey.data()),
                          static_cast<int>(pubkey.size()));
  ASSERT_GT(n, 0);
  std::string text(reinterpret_cast<char*>(decoded), static_cast<std::size_t>(n));
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  // The decoded key file has two lines, each ending in a line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}
