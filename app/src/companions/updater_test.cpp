/*
 * Tests the updater against local fixtures from test_update: version parsing and precedence,
 * minisign verification including files written by the minisign tool, manifest parsing, endpoint
 * and key checks, downloads from an UpdateServer, tar validation, and installs into a temporary
 * root. Signing keys are generated per test, and the trusted comment passed to sign controls what
 * a package claims to be, which is how the identity checks are driven. Install tests check the
 * returned errors and also that <root>/current and the version folders are unchanged after each
 * refusal. Some tests need minisign and gzip installed, change the working directory or PATH, or
 * fork.
 */
#include "companions/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "companions/minisign.h"
#include "tests/support/support.h"
#include "companions/package.h"
#include "platform/install.h"
#include "tests/support/update_testing.h"

namespace fs = std::filesystem;
using namespace test_update;

namespace {


TEST(UpdaterVersion, ParsesAndOrdersSemanticVersions) {
  // Each string breaks a different rule: missing or extra core parts, leading zeros, an empty
  // pre-release or build, an empty identifier, non-digits, and path or whitespace characters.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "../1.2.3", "1.2.3/x", " 1.2.3", "0.5", "0.05.0",
                          "0.5.0.1", "a.b.c", "1..2"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  struct Good {
    const char* text;
    std::uint64_t major, minor, patch;
  };
  // Without a "v" prefix, text is kept exactly as given.
  for (Good good : {Good{"0.5.0", 0, 5, 0}, Good{"10.20.30", 10, 20, 30}}) {
    auto v = updater::parse_version(good.text);
    ASSERT_TRUE(v) << good.text;
    EXPECT_EQ(v->major, good.major) << good.text;
    EXPECT_EQ(v->minor, good.minor) << good.text;
    EXPECT_EQ(v->patch, good.patch) << good.text;
    EXPECT_EQ(v->text, good.text);
  }
  // The leading "v" is dropped from text, so "v1.2.3" and "1.2.3" give the same text.
  EXPECT_EQ(updater::parse_version("v1.2.3")->text, "1.2.3");
  // Each is lower than the next.
  const char* order[] = {"0.5.0-alpha", "0.5.0-alpha.1", "0.5.0-alpha.beta", "0.5.0-beta.2",
                         "0.5.0-beta.11", "0.5.0-rc.1", "0.5.0", "0.5.1", "0.10.0", "1.0.0"};
  // Checks only adjacent pairs. beta.2 before beta.11 shows numeric identifiers compare as numbers
  // (length first), not as text. 0.5.0-rc.1 before 0.5.0 shows that a release outranks its
  // pre-releases.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_TRUE(updater::compare(*updater::parse_version(order[i]), *updater::parse_version(order[i + 1])) < 0)
        << order[i] << " < " << order[i + 1];
  // Precedence ignores build metadata.
  EXPECT_TRUE(updater::compare(*updater::parse_version("1.0.0+a"), *updater::parse_version("1.0.0+b")) == 0);
}

TEST(UpdaterMinisign, ChecksBothAlgorithmsTheKeyAndTheTrustedComment) {
  KeyPair key = make_key_pair(), other = make_key_pair();
  auto pk = minisign::parse_public_key(public_key_file(key));
  ASSERT_TRUE(pk) << pk.error();
  std::string data = "the package's bytes";
  // sign's boolean argument chooses between the two signature algorithms named in the test's
  // title, and both must verify.
  EXPECT_TRUE(minisign::verify(data, sign(key, data, true), *pk));
  EXPECT_TRUE(minisign::verify(data, sign(key, data, false), *pk));
  // On success verify yields the trusted comment, which check_signed_as later reads.
  EXPECT_EQ(minisign::verify(data, sign(key, data, true, "quellstow 0.6.0 linux-x86_64 file:p"), *pk),
            "quellstow 0.6.0 linux-x86_64 file:p");

  struct Case {
    std::string signature, data, error;
  };
  std::string good = sign(key, data);
  // Changing "file:" to "FILE:" in the signature text alters only the trusted comment. The
  // comment's own signature then fails, so the comment can't be edited without the key.
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("file:"), 5, "FILE:");
  // Covers appended, truncated and prefixed data, a foreign key, an edited comment, and malformed
  // or cut-off signature text, each with its exact message.
  for (const auto& c : std::vector<Case>{
           {sign(key, data), data + "!", "the package doesn't match its signature"},
           {sign(key, data), data.substr(0, 5), "the package doesn't match its signature"},
           {sign(key, data, false), "x" + data, "the package doesn't match its signature"},
           {sign(other, data), data, "the package was signed with another key"},
           {tampered_comment, data, "the signature's trusted comment doesn't match its signature"},
           {"not a signature", data, "the signature isn't a minisign signature"},
           {good.substr(0, good.size() / 2), data, "the signature isn't a minisign signature"}}) {
    auto r = minisign::verify(c.data, c.signature, *pk);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A key file whose second line isn't base64 is refused.
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nnot base64\n"));
}

TEST(UpdaterMinisign, AcceptsWhatTheMinisignToolWrites) {
  TempDir dir;
  // Runs each command inside the temporary folder with its output discarded and returns the
  // shell's status.
  auto run = [&](const std::string& cmd) { return std::system(("cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()); };
  // -W makes a key without a password, so no prompt blocks the test; minisign must be on PATH.
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0) << "minisign must be installed (scripts/install-deps)";
  std::ofstream(dir.path / "file") << "bytes to sign\n";
  ASSERT_EQ(run("minisign -S -s key.sec -m file -t 'a trusted comment'"), 0);
  // -l writes a legacy-format signature to legacy.minisig, which covers the older format alongside
  // the default file.minisig.
  ASSERT_EQ(run("minisign -S -l -s key.sec -m file -x legacy.minisig"), 0);
  auto pk = minisign::parse_public_key(read_all(dir.path / "key.pub"));
  ASSERT_TRUE(pk) << pk.error();
  std::string data = read_all(dir.path / "file");
  EXPECT_TRUE(minisign::verify(data, read_all(dir.path / "file.minisig"), *pk));
  EXPECT_TRUE(minisign::verify(data, read_all(dir.path / "legacy.minisig"), *pk));
  // A changed file must still fail against the tool's signature.
  EXPECT_FALSE(minisign::verify(data + "x", read_all(dir.path / "file.minisig"), *pk));
}

TEST(UpdaterManifest, TakesThisPlatformElseTheTopLevelAndRefusesWhatItCantUse) {
  std::string sig = minisign::base64_encode("sig file");
  // Gives both a top-level url and a linux-x86_64 entry. The platform entry must win, and the "v"
  // is dropped from the version.
  auto r = updater::parse_manifest(R"({"version":"v0.6.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
      "url":"https://top/x","signature":")" + sig + R"(",
      "platforms":{"linux-x86_64":{"url":"https://plat/x","signature":")" + sig + R"("}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.6.0");
  EXPECT_EQ(r->url, "https://plat/x");
  // The signature field is stored decoded, so it equals the text that was base64-encoded.
  EXPECT_EQ(r->signature, "sig file");
  EXPECT_EQ(r->notes, "n");
  // Only another platform's entry is present, so the top-level url is used.
  r = updater::parse_manifest(R"({"version":"0.6.0","url":"https://top/x","signature":")" + sig +
                              R"(","platforms":{"windows-x86_64":{"url":"https://w","signature":"x"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://top/x");

  struct Case {
    std::string body, error;
  };
  // Each body lacks or spoils one thing, and the expected messages pin the order of checks in
  // parse_manifest. For example, a platform entry without a signature fails even though it has a
  // url.
  for (const auto& c : std::vector<Case>{
           {"<html>", "the update server's reply isn't a release manifest (JSON object)"},
           {"[1]", "the update server's reply isn't a release manifest (JSON object)"},
           {R"({"url":"https://x","signature":")" + sig + R"("})", "the `version` field was not set on the updater response"},
           {R"({"version":"six","url":"https://x","signature":")" + sig + R"("})", "the release's version six isn't a semantic version"},
           {R"({"version":"0.6.0","signature":")" + sig + R"("})", "the `url` field was not set on the updater response"},
           {R"({"version":"0.6.0","url":"https://x"})", "the `signature` field was not set on the updater response"},
           {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://x"}}})", "the `signature` field was not set on the updater response"},
           {R"({"version":"0.6.0","url":"http://x/p","signature":")" + sig + R"("})", "the package's address http://x/p doesn't use `https`"},
           {R"({"version":"0.6.0","url":"https://x","signature":"***"})", "the `signature` field isn't base64 text"}}) {
    auto m = updater::parse_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error(), c.error) << c.body;
  }
}

TEST(UpdaterMakeUpdater, RefusesPlainHttpAndABadKey) {
  KeyPair key = make_key_pair();
  auto settings = settings_for(key, "https://example.invalid/latest.json");
  // Settings from settings_for with an https endpoint and the generated key are accepted.
  EXPECT_TRUE(updater::make_updater(settings, "0.5.0"));
  // An endpoint argument replaces the settings list. Plain http, another scheme and no scheme at
  // all are refused with the same message.
  for (auto endpoint : {"http://example.invalid/latest.json", "ftp://x/y", "example.invalid"}) {
    auto u = updater::make_updater(settings, "0.5.0", endpoint);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // Replacing pubkey with text that isn't a minisign public key makes the whole Updater fail.
  settings["pubkey"] = "bm90IGEga2V5";
  EXPECT_EQ(updater::make_updater(settings, "0.5.0").error(), "the update key isn't a minisign public key");
  // is_url only needs curl to accept the text as a whole URL; the empty text and plain words fail.
  EXPECT_TRUE(updater::is_url("https://x/y"));
  EXPECT_FALSE(updater::is_url(""));
  EXPECT_FALSE(updater::is_url("not a url"));
}

TEST(UpdaterDownload, TakesOnly2xxWithinTheCapAndCheckedBytes) {
  TempDir dir;
  UpdateServer server;
  KeyPair key = make_key_pair();
  // The endpoint isn't fetched here. make_updater only needs the address to be https, which this
  // server's url must satisfy for the assertion to pass.
  auto u = updater::make_updater(settings_for(key, server.url("/latest.json")), "0.5.0");
  ASSERT_TRUE(u);
  std::string package = stand_in_package("0.6.0", dir.path / "record", dir.path);
  server.put("/p.tar.gz", {200, package});
  // The comment names 0.6.0 and p.tar.gz, matching the release version and the last path segment
  // of its url.
  updater::Release release{"0.6.0", server.url("/p.tar.gz"), sign(key, package, true, release_comment("0.6.0", "p.tar.gz")), "", ""};
  auto got = updater::download(*u, release);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, package);
  // download asks for an octet stream, and the server records the Accept header it received.
  EXPECT_EQ(server.last_accept("/p.tar.gz"), "application/octet-stream");

  server.put("/gone", {404, "no"});
  release.url = server.url("/gone");
  // A 404 is reported with the reason phrase from status_text.
  EXPECT_EQ(updater::download(*u, release).error(), "Download request failed with status: 404 Not Found");

  release.url = server.url("/p.tar.gz");
  // A cap one byte below the package's size makes outbound refuse the body, and download rewrites
  // that error to name the cap.
  u->max_package = package.size() - 1;
  EXPECT_EQ(updater::download(*u, release).error(),
            "the package is larger than " + std::to_string(package.size() - 1) + " bytes");
}

// The signature covers what the package was signed as; the manifest beside it is not signed.
// A package is taken only as the very release, platform and file it was signed as.
TEST(UpdaterDownload, TakesAPackageOnlyAsTheReleaseItWasSignedAs) {
  TempDir dir;
  UpdateServer server;
  KeyPair key = make_key_pair();
  auto u = updater::make_updater(settings_for(key, server.url("/latest.json")), "0.5.0");
  ASSERT_TRUE(u);
  // The offered file name says 9.9.9, so only a comment naming both 9.9.9 and this exact name is
  // accepted.
  std::string name = "quellstow-9.9.9-linux-x86_64.tar.gz";
  std::string package = stand_in_package("0.4.0", dir.path / "record", dir.path);
  server.put("/r/" + name, {200, package});
  // The same bytes served under a query string, for the accepted cases at the end.
  server.put("/r/" + name + "?v=2", {200, package});
  struct Case {
    std::string comment, url, error;
  };
  std::string url = server.url("/r/" + name);
  // Errors follow check_signed_as's order: the first case has both the wrong version and the wrong
  // file, and reports the version. A second file word, a two-word comment split by a tab and an
  // empty comment can't be read at all.
  for (const auto& c : std::vector<Case>{
           {release_comment("0.4.0", "quellstow-0.4.0-linux-x86_64.tar.gz"), url,
            "the package was signed as version 0.4.0, but is offered as 9.9.9"},
           {release_comment("0.4.0", name), url, "the package was signed as version 0.4.0, but is offered as 9.9.9"},
           {release_comment("9.9.9-rc.1", name), url, "the package was signed as version 9.9.9-rc.1, but is offered as 9.9.9"},
           {release_comment("9.9.9", "quellstow-9.9.9-other.tar.gz"), url,
            "the package was signed as quellstow-9.9.9-other.tar.gz, but is offered as " + name},
           {"quellstow 9.9.9 windows-x86_64 file:" + name, url, "the package was signed for windows-x86_64, not for linux-x86_64"},
           {"otherapp 9.9.9 linux-x86_64 file:" + name, url, "the package's signature doesn't say which Quellstow release it is"},
           {"timestamp:1765000000\tfile:" + name, url, "the package's signature doesn't say which Quellstow release it is"},
           {release_comment("9.9.9", name) + " file:x", url, "the package's signature doesn't say which Quellstow release it is"},
           {"", url, "the package's signature doesn't say which Quellstow release it is"}}) {
    // Each signature is valid for the package bytes, so every refusal comes from the trusted
    // comment alone.
    updater::Release release{"9.9.9", c.url, sign(key, package, true, c.comment), "", ""};
    auto got = updater::download(*u, release);
    ASSERT_FALSE(got) << c.comment;
    EXPECT_EQ(got.error(), c.error) << c.comment;
  }
  // What scripts/package writes, with a query after the name and a "v" before the version.
  for (const auto& offered : {url, server.url("/r/" + name + "?v=2")}) {
    updater::Release release{"9.9.9", offered, sign(key, package, true, release_comment("v9.9.9", name)), "", ""};
    auto got = updater::download(*u, release);
    EXPECT_TRUE(got) << offered << ": " << got.error();
  }
}

// ---- Packages and the install -------------------------------------------------------------

TEST(UpdaterPackage, RefusesEntriesThatLeaveTheFolder) {
  // Each case pairs a valid program with one entry that read_tar must refuse. These are absolute
  // or escaping paths, links whose target leaves the folder or is the folder itself, a write
  // through a link, a hard link (type '1') and a duplicate name.
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The tar type flags used below are standard: '0' regular file, '5' folder, '2' symbolic link;
  // mode 0755 makes the program executable.
  TarEntry program{"quellstow", '0', "#!/bin/sh\n", 0755};
  for (const auto& c : std::vector<Case>{
           {{program, {"/etc/x", '0', "x"}}, "the package holds an absolute path (/etc/x)"},
           {{program, {"../x", '0', "x"}}, "the package holds a path that leaves its folder"},
           {{program, {"a/../../x", '0', "x"}}, "the package holds a path that leaves its folder"},
           {{program, {"l", '2', "", 0777, "../outside"}}, "the package's link l points outside its folder"},
           {{program, {"l", '2', "", 0777, "/etc"}}, "the package's link l points outside its folder"},
           {{program, {"l", '2', "", 0777, "."}}, "the package's link l points outside its folder"},
           {{program, {"l", '2', "", 0777, "sub"}, {"l/x", '0', "x"}}, "the package writes through its link l"},
           {{program, {"h", '1', "", 0644, "quellstow"}}, "the package holds h, which is neither a file, a folder nor a link"},
           {{program, {"quellstow", '0', "again", 0755}}, "the package holds quellstow twice"}}) {
    auto r = package::read_tar(tar(c.entries));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The program entry fills the first 1024 bytes (a 512-byte header plus one padded data block),
  // so cutting there drops the rest without a tar end marker.
  std::string whole = tar({program, {"share/a", '0', std::string(2000, 'a')}});
  EXPECT_EQ(package::read_tar(whole.substr(0, 1024)).error(), "the package is cut short");
  std::string bad_sum = whole;
  // Changing the first name byte breaks the header checksum, which read_tar reports as not a tar
  // archive.
  bad_sum[0] = 'Q';
  EXPECT_EQ(package::read_tar(bad_sum).error(), "the package isn't a tar archive");

  // The "./" entry is dropped, leaving three entries, and a link entry carries its target in data.
  auto ok = package::read_tar(tar({{"./", '5', "", 0755}, program, {"lib", '5', "", 0755},
                                   {"lib/link", '2', "", 0777, "data/file"}}));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].path, "quellstow");
  EXPECT_EQ((*ok)[0].mode, 0755u);
  EXPECT_EQ((*ok)[2].data, "data/file");
}

TEST(UpdaterInstall, UnpacksBesideTheOldVersionAndSwapsCurrent) {
  TempDir dir;
  KeyPair key = make_key_pair(), other = make_key_pair();
  // The endpoint is never contacted; install only uses the key and the running version 0.5.0.
  auto u = updater::make_updater(settings_for(key, "https://x/latest.json"), "0.5.0");
  ASSERT_TRUE(u);
  fs::path root = dir.path / "lib" / "quellstow";
  auto first = stand_in_package("0.5.0", dir.path / "record", dir.path);
  // install_unsigned lays down the first version without a signature check.
  auto installed = updater::install_unsigned("0.5.0", first, root.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (root / "current" / "quellstow").string());
  // current is a relative link naming the version folder.
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.5.0");
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "Quellstow 0.5.0\n");
  EXPECT_TRUE((fs::status(root / "0.5.0" / "quellstow").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The running program's folder is what install_root_of recognises.
  EXPECT_EQ(platform::install_root_of((root / "0.5.0" / "quellstow").string()), root.string());
  EXPECT_FALSE(platform::install_root_of((dir.path / "build" / "quellstow").string()));

  // Bad packages change nothing: current stays, and no version folder is left.
  auto next = stand_in_package("0.6.0", dir.path / "record", dir.path);
  // Every signature here names version 0.6.0 and file "p", the last path segment of the release
  // url, unless a case overrides it.
  auto signed_as = [&](const std::string& version) { return release_comment(version, "p"); };
  auto sign_for = [&](const KeyPair& k, const std::string& bytes) { return sign(k, bytes, true, signed_as("0.6.0")); };
  updater::Release release{"0.6.0", "https://x/p", sign_for(key, next), "", ""};
  struct Case {
    std::string package, signature, error;
  };
  // The helper gzips these packages properly, so their failures come from the tar and program
  // checks rather than from gunzip.
  std::string traversal = gzip(tar({{"quellstow", '0', "#!/bin/sh\n", 0755}, {"../../evil", '0', "x"}}), dir.path);
  std::string no_program = gzip(tar({{"readme", '0', "x"}}), dir.path);
  // Cases refuse at different stages: gunzip, signature, key, signed version, tar paths and
  // missing program. The first case is signed over its truncated bytes, so it passes verify and
  // fails only in gunzip.
  for (const auto& c : std::vector<Case>{
           {next.substr(0, next.size() / 2), sign_for(key, next.substr(0, next.size() / 2)), "the package isn't a whole gzip file"},
           {next + "x", sign_for(key, next), "the package doesn't match its signature"},
           {next, sign_for(other, next), "the package was signed with another key"},
           {next, sign(key, next, true, signed_as("0.4.0")), "the package was signed as version 0.4.0, but is offered as 0.6.0"},
           {traversal, sign_for(key, traversal), "the package holds a path that leaves its folder"},
           {no_program, sign_for(key, no_program), "the package holds no quellstow program"},
           {"not gzip", sign_for(key, "not gzip"), "the package isn't a whole gzip file"}}) {
    release.signature = c.signature;
    auto r = updater::install(*u, release, c.package, root.string());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // After each refusal current still names 0.5.0, no 0.6.0 folder exists, and nothing escaped to
    // dir/evil.
    EXPECT_EQ(fs::read_symlink(root / "current"), "0.5.0");
    EXPECT_FALSE(fs::exists(root / "0.6.0"));
    EXPECT_FALSE(fs::exists(dir.path / "evil"));
  }
  // No leftover folder either: the root holds exactly the old version and the link.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.5.0", "current"}));

  // Never the running version again, nor an older one.
  for (const char* version : {"0.5.0", "0.4.0"}) {
    // A properly signed release for the running or an older version is still refused by install's
    // own version check.
    updater::Release old{version, "https://x/p", sign(key, next, true, signed_as(version)), "", ""};
    auto r = updater::install(*u, old, next, root.string());
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error(), std::string("the release ") + version + " isn't newer than the running version 0.5.0");
    EXPECT_EQ(fs::read_symlink(root / "current"), "0.5.0");
  }

  release.signature = sign_for(key, next);
  // The valid install swaps current to 0.6.0.
  installed = updater::install(*u, release, next, root.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.6.0");
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "Quellstow 0.6.0\n");
  EXPECT_TRUE(fs::exists(root / "0.5.0" / "quellstow"));  // the running version stays until it ends

  // The same version again replaces its folder's contents in one step.
  auto again = gzip(tar({{"quellstow", '0', "#!/bin/sh\n", 0755}, {"share/README", '0', "rebuilt\n"}}), dir.path);
  // install_unsigned skips the newer-than check, so reinstalling 0.6.0 is allowed and replaces
  // that folder's contents.
  ASSERT_TRUE(updater::install_unsigned("0.6.0", again, root.string()));
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "rebuilt\n");
}

// An unpacked release holds plain files, folders and links: no set-user-ID, set-group-ID or
// sticky bit, whatever the archive asks for (or the root's own set-group-ID folder passes on),
// and no device or pipe.
TEST(UpdaterInstall, UnpacksNoSpecialBitsAndNoDevices) {
  TempDir dir;
  fs::path root = dir.path / "lib" / "quellstow";
  fs::create_directories(root);
  // The set-group-ID bit on the root is passed on to folders created inside it, so the install
  // must clear it there too.
  ASSERT_EQ(::chmod(root.c_str(), 02755), 0);
  // A set-user-ID program, joined below by entries asking for set-user-ID with set-group-ID, a
  // sticky set-group-ID folder and a set-group-ID file.
  TarEntry program{"quellstow", '0', "#!/bin/sh\n", 04755};
  auto package = gzip(tar({program,
                           {"quellstow-run", '0', "#!/bin/sh\n", 06755},
                           {"shared", '5', "", 03777},
                           {"shared/file", '0', "x", 02644},
                           {"implied/deeper/file", '0', "x", 0644}}),
                      dir.path);
  auto installed = updater::install_unsigned("0.6.0", package, root.string());
  ASSERT_TRUE(installed) << installed.error();
  // lstat inspects links themselves. Seven paths are expected: quellstow, quellstow-run, shared,
  // shared/file, implied, implied/deeper and implied/deeper/file. The implied folders exist only
  // because the file's path needs them.
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "0.6.0")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << e.path() << " has mode " << std::oct << st.st_mode;
    ++checked;
  }
  EXPECT_EQ(checked, 7);
  struct stat top {};
  // The version folder itself is checked separately because the iterator lists only what is inside
  // it.
  ASSERT_EQ(::stat((root / "0.6.0").c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07000, 0u) << std::oct << top.st_mode;

  // Tar types '3', '4' and '6' are character device, block device and FIFO, and read_tar refuses
  // all three.
  for (char type : {'3', '4', '6'}) {
    auto r = package::read_tar(tar({program, {"dev", type, "", 0666}}));
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error(), "the package holds dev, which is neither a file, a folder nor a link") << type;
  }
}

// gzip comes from an absolute PATH entry: a relative one would let the current folder
// supply it.
TEST(UpdaterInstall, GunzipIgnoresRelativePathEntries) {
  TempDir dir;
  std::string bytes = "the package's tar bytes\n";
  // Packed with the real gzip before PATH is altered.
  std::string packed = gzip(bytes, dir.path);
  fs::path marker = dir.path / "planted gzip ran";
  fs::path planted = dir.path / "gzip";
  // A planted gzip in the folder that becomes the working directory; if it ever runs, it leaves
  // the marker.
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\necho planted\n";
  fs::permissions(planted, fs::perms::owner_all);
  fs::path before = fs::current_path();
  fs::current_path(dir.path);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // A "." entry and an empty leading entry both name the current folder in a PATH search. gunzip
  // must skip both and use a later absolute entry.
  for (const std::string& entries : {".:" + path, ":" + path}) {
    EnvVar env("PATH", entries.c_str());
    auto out = platform::gunzip(packed, 1 << 20);
    ASSERT_TRUE(out) << entries << ": " << out.error();
    EXPECT_EQ(*out, bytes) << entries;
    EXPECT_FALSE(fs::exists(marker)) << entries;
  }
  {
    // With only a relative entry, gunzip finds no gzip at all instead of using the planted one.
    EnvVar env("PATH", ".");
    EXPECT_EQ(platform::gunzip(packed, 1 << 20).error(), "Couldn't unpack the package: gzip isn't installed");
  }
  // Restores the working directory so later tests aren't affected.
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UpdaterInstall, StartsTheNewProgramOnceThisProcessHasEnded) {
  TempDir dir;
  fs::path record = dir.path / "record";
  fs::path program = dir.path / "stand-in";
  // The stand-in records that it ran, and whether the process that started it was gone.
  std::ofstream(program) << "#!/bin/sh\necho started > '" << record.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  pid_t child = ::fork();
  if (child == 0) {
    auto started = platform::start_after_exit(program.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still running: the new program must not have started yet.
    ::_exit(started && !fs::exists(record) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "started early or failed";
  wait_until([&] { return fs::exists(record); });
  EXPECT_EQ(read_all(record), "started\n");
}

}  // namespace
