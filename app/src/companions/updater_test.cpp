#include "companions/updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "companions/minisign.h"
#include "tests/support/support.h"
#include "companions/package.h"
#include "platform/platform.h"
#include "tests/support/update_testing.h"

namespace fs = std::filesystem;
using namespace test_update;

namespace {


TEST(UpdaterVersion, ParsesAndOrdersSemanticVersions) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "../1.2.3", "1.2.3/x", " 1.2.3"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  EXPECT_EQ(updater::parse_version("v1.2.3")->text, "1.2.3");
  // Each is lower than the next.
  const char* order[] = {"0.5.0-alpha", "0.5.0-alpha.1", "0.5.0-alpha.beta", "0.5.0-beta.2",
                         "0.5.0-beta.11", "0.5.0-rc.1", "0.5.0", "0.5.1", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_TRUE(updater::compare(*updater::parse_version(order[i]), *updater::parse_version(order[i + 1])) < 0)
        << order[i] << " < " << order[i + 1];
  EXPECT_TRUE(updater::compare(*updater::parse_version("1.0.0+a"), *updater::parse_version("1.0.0+b")) == 0);
}

TEST(UpdaterMinisign, ChecksBothAlgorithmsTheKeyAndTheTrustedComment) {
  KeyPair key = make_key_pair(), other = make_key_pair();
  auto pk = minisign::parse_public_key(public_key_file(key));
  ASSERT_TRUE(pk) << pk.error();
  std::string data = "the package's bytes";
  EXPECT_TRUE(minisign::verify(data, sign(key, data, true), *pk));
  EXPECT_TRUE(minisign::verify(data, sign(key, data, false), *pk));

  struct Case {
    std::string signature, data, error;
  };
  std::string good = sign(key, data);
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("file:"), 5, "FILE:");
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
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nnot base64\n"));
}

TEST(UpdaterMinisign, AcceptsWhatTheMinisignToolWrites) {
  TempDir dir;
  auto run = [&](const std::string& cmd) { return std::system(("cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0) << "minisign must be installed (scripts/install-deps)";
  std::ofstream(dir.path / "file") << "bytes to sign\n";
  ASSERT_EQ(run("minisign -S -s key.sec -m file -t 'a trusted comment'"), 0);
  ASSERT_EQ(run("minisign -S -l -s key.sec -m file -x legacy.minisig"), 0);
  auto pk = minisign::parse_public_key(read_all(dir.path / "key.pub"));
  ASSERT_TRUE(pk) << pk.error();
  std::string data = read_all(dir.path / "file");
  EXPECT_TRUE(minisign::verify(data, read_all(dir.path / "file.minisig"), *pk));
  EXPECT_TRUE(minisign::verify(data, read_all(dir.path / "legacy.minisig"), *pk));
  EXPECT_FALSE(minisign::verify(data + "x", read_all(dir.path / "file.minisig"), *pk));
}

TEST(UpdaterManifest, TakesThisPlatformElseTheTopLevelAndRefusesWhatItCantUse) {
  std::string sig = minisign::base64_encode("sig file");
  auto r = updater::parse_manifest(R"({"version":"v0.6.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
      "url":"https://top/x","signature":")" + sig + R"(",
      "platforms":{"linux-x86_64":{"url":"https://plat/x","signature":")" + sig + R"("}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.6.0");
  EXPECT_EQ(r->url, "https://plat/x");
  EXPECT_EQ(r->signature, "sig file");
  EXPECT_EQ(r->notes, "n");
  r = updater::parse_manifest(R"({"version":"0.6.0","url":"https://top/x","signature":")" + sig +
                              R"(","platforms":{"windows-x86_64":{"url":"https://w","signature":"x"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://top/x");

  struct Case {
    std::string body, error;
  };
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
  EXPECT_TRUE(updater::make_updater(settings, "0.5.0"));
  for (auto endpoint : {"http://example.invalid/latest.json", "ftp://x/y", "example.invalid"}) {
    auto u = updater::make_updater(settings, "0.5.0", endpoint);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
  settings["pubkey"] = "bm90IGEga2V5";
  EXPECT_EQ(updater::make_updater(settings, "0.5.0").error(), "the update key isn't a minisign public key");
  EXPECT_TRUE(updater::is_url("https://x/y"));
  EXPECT_FALSE(updater::is_url(""));
  EXPECT_FALSE(updater::is_url("not a url"));
}

TEST(UpdaterDownload, TakesOnly2xxWithinTheCapAndCheckedBytes) {
  TempDir dir;
  UpdateServer server;
  KeyPair key = make_key_pair();
  auto u = updater::make_updater(settings_for(key, server.url("/latest.json")), "0.5.0");
  ASSERT_TRUE(u);
  std::string package = stand_in_package("0.6.0", dir.path / "record", dir.path);
  server.put("/p.tar.gz", {200, package});
  updater::Release release{"0.6.0", server.url("/p.tar.gz"), sign(key, package), "", ""};
  auto got = updater::download(*u, release);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, package);
  EXPECT_EQ(server.last_accept("/p.tar.gz"), "application/octet-stream");

  server.put("/gone", {404, "no"});
  release.url = server.url("/gone");
  EXPECT_EQ(updater::download(*u, release).error(), "Download request failed with status: 404 Not Found");

  release.url = server.url("/p.tar.gz");
  u->max_package = package.size() - 1;
  EXPECT_EQ(updater::download(*u, release).error(),
            "the package is larger than " + std::to_string(package.size() - 1) + " bytes");
}

// ---- Packages and the install -------------------------------------------------------------

TEST(UpdaterPackage, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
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
  std::string whole = tar({program, {"share/a", '0', std::string(2000, 'a')}});
  EXPECT_EQ(package::read_tar(whole.substr(0, 1024)).error(), "the package is cut short");
  std::string bad_sum = whole;
  bad_sum[0] = 'Q';
  EXPECT_EQ(package::read_tar(bad_sum).error(), "the package isn't a tar archive");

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
  auto u = updater::make_updater(settings_for(key, "https://x/latest.json"), "0.5.0");
  ASSERT_TRUE(u);
  fs::path root = dir.path / "lib" / "quellstow";
  auto first = stand_in_package("0.5.0", dir.path / "record", dir.path);
  auto installed = updater::install_unsigned("0.5.0", first, root.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (root / "current" / "quellstow").string());
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.5.0");
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "Quellstow 0.5.0\n");
  EXPECT_TRUE((fs::status(root / "0.5.0" / "quellstow").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The running program's folder is what install_root_of recognises.
  EXPECT_EQ(platform::install_root_of((root / "0.5.0" / "quellstow").string()), root.string());
  EXPECT_FALSE(platform::install_root_of((dir.path / "build" / "quellstow").string()));

  // Bad packages change nothing: current stays, and no version folder is left.
  auto next = stand_in_package("0.6.0", dir.path / "record", dir.path);
  updater::Release release{"0.6.0", "https://x/p", sign(key, next), "", ""};
  struct Case {
    std::string package, signature, error;
  };
  std::string traversal = gzip(tar({{"quellstow", '0', "#!/bin/sh\n", 0755}, {"../../evil", '0', "x"}}), dir.path);
  std::string no_program = gzip(tar({{"readme", '0', "x"}}), dir.path);
  for (const auto& c : std::vector<Case>{
           {next.substr(0, next.size() / 2), sign(key, next.substr(0, next.size() / 2)), "the package isn't a whole gzip file"},
           {next + "x", sign(key, next), "the package doesn't match its signature"},
           {next, sign(other, next), "the package was signed with another key"},
           {traversal, sign(key, traversal), "the package holds a path that leaves its folder"},
           {no_program, sign(key, no_program), "the package holds no quellstow program"},
           {"not gzip", sign(key, "not gzip"), "the package isn't a whole gzip file"}}) {
    release.signature = c.signature;
    auto r = updater::install(*u, release, c.package, root.string());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fs::read_symlink(root / "current"), "0.5.0");
    EXPECT_FALSE(fs::exists(root / "0.6.0"));
    EXPECT_FALSE(fs::exists(dir.path / "evil"));
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.5.0", "current"}));

  release.signature = sign(key, next);
  installed = updater::install(*u, release, next, root.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.6.0");
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "Quellstow 0.6.0\n");
  EXPECT_TRUE(fs::exists(root / "0.5.0" / "quellstow"));  // the running version stays until it ends

  // The same version again replaces its folder's contents in one step.
  auto again = gzip(tar({{"quellstow", '0', "#!/bin/sh\n", 0755}, {"share/README", '0', "rebuilt\n"}}), dir.path);
  ASSERT_TRUE(updater::install_unsigned("0.6.0", again, root.string()));
  EXPECT_EQ(read_all(root / "current" / "share" / "README"), "rebuilt\n");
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
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_all(record), "started\n");
}

}  // namespace
