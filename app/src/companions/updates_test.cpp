#include "companions/updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "state/runtime.h"
#include "state/state.h"
#include "core/wiring.h"
#include "platform/null/recording.h"
#include "tests/support/support.h"
#include "core/tray.h"
#include "tests/support/update_testing.h"

namespace fs = std::filesystem;
using namespace test_update;

namespace {

std::string tray_update_item(SharedState& shared) {
  for (const auto& e : build_tray_menu(shared))
    if (e.id == "update") return e.text;
  return "(no update item)";
}

struct Updates : ::testing::Test {
  TempDir temp;
  fs::path dir = temp.path;
  UpdateServer server;
  KeyPair key = make_key_pair();
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  EnvVar no_override{"QUELLSTOW_UPDATE_URL", nullptr};
  // An install to update: these tests run from the build folder, which is none.
  InstallPlace place = (dir / "install").string();

  void SetUp() override {
    shared->app = platform::make_recording_app();
    install_set_up_calls(*shared);
    shared->updater = settings_for(key, server.url("/latest.json"));
  }

  // A release on the server: its package at /<version>.tar.gz and the manifest naming it.
  std::string publish(const std::string& version) {
    std::string package = stand_in_package(version, dir / "record", dir);
    server.put("/" + version + ".tar.gz", {200, package});
    json::Value m{{"version", version},
                  {"notes", "Release " + version},
                  {"pub_date", "2026-12-13T12:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", server.url("/" + version + ".tar.gz")},
                      {"signature", minisign::base64_encode(signed_release(package, version))}}}}}};
    server.put("/latest.json", {200, json::write(m), "application/json"});
    return package;
  }
  std::string signed_release(const std::string& package, const std::string& version, const KeyPair* by = nullptr) {
    return sign(by ? *by : key, package, true, release_comment(version, version + ".tar.gz"));
  }
  void check() { check_and_download(*shared, place); }
  void click() { check_or_install(shared, place); }
  void manifest(const std::string& body) { server.put("/latest.json", {200, body, "application/json"}); }

  std::optional<std::string> note() { return read_part(shared->update_note); }
  std::optional<std::string> pending() { return read_pending_version(*shared); }
  // The update keys of the last state the pages were sent.
  json::Value last_state() {
    json::Value state;
    for (auto& e : platform::take_emitted(shared->app))
      if (e.event == "state") state = *json::read(e.payload);
    return state;
  }
  json::Value first_state() {
    for (auto& e : platform::take_emitted(shared->app))
      if (e.event == "state") return *json::read(e.payload);
    return nullptr;
  }
  void wait_while_checking() {
    wait_until([&] { return note() != "Checking…"; }, kLeastWait, std::chrono::milliseconds(10));
  }
};

TEST_F(Updates, ACheckFindsNothingThenANewerReleaseThenThePendingOneAgain) {
  publish("0.5.0");
  check();
  EXPECT_EQ(note(), "Up to date");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(last_state()["update_note"], "Up to date");
  EXPECT_EQ(tray_update_item(*shared), "Check for updates (Up to date)");
  EXPECT_EQ(server.requests("/0.5.0.tar.gz"), 0);

  std::string package = publish("0.6.0");
  check();
  EXPECT_EQ(pending(), "0.6.0");
  EXPECT_EQ(note(), std::nullopt);
  json::Value state = last_state();
  EXPECT_EQ(state["update_ready"], "0.6.0");
  EXPECT_TRUE(state["update_note"].is_null());
  EXPECT_EQ(tray_update_item(*shared), "Restart to update to 0.6.0");
  EXPECT_EQ(server.requests("/0.6.0.tar.gz"), 1);
  EXPECT_EQ(server.last_accept("/0.6.0.tar.gz"), "application/octet-stream");
  {
    std::lock_guard guard(shared->pending_update.lock);
    EXPECT_EQ(shared->pending_update.value->package, package);
  }

  // The same version again: nothing downloaded, the note left as it is, the state still sent.
  shared->update_note.value = "Couldn't check";
  check();
  EXPECT_EQ(server.requests("/0.6.0.tar.gz"), 1);
  EXPECT_EQ(note(), "Couldn't check");
  EXPECT_EQ(last_state()["update_ready"], "0.6.0");

  // A newer one replaces it and clears the note.
  publish("0.7.0");
  check();
  EXPECT_EQ(pending(), "0.7.0");
  EXPECT_EQ(note(), std::nullopt);
  // Nothing new while one is pending leaves the note alone.
  publish("0.5.0");
  shared->update_note.value = "Couldn't check";
  check();
  EXPECT_EQ(pending(), "0.7.0");
  EXPECT_EQ(note(), "Couldn't check");
}

TEST_F(Updates, EachBadInputIsOneLineAndCouldntCheckWithThePendingUpdateKept) {
  publish("0.6.0");
  check();
  ASSERT_EQ(pending(), "0.6.0");

  KeyPair other = make_key_pair();
  std::string sig = minisign::base64_encode("x");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
  };
  std::optional<EnvVar> env;
  auto release = [&](const std::string& package, const std::string& signature) {
    server.put("/0.7.0.tar.gz", {200, package});
    json::Value m{{"version", "0.7.0"}, {"url", server.url("/0.7.0.tar.gz")},
                  {"signature", minisign::base64_encode(signature)}};
    manifest(json::write(m));
  };
  std::string good = stand_in_package("0.7.0", dir / "record", dir);
  std::vector<Case> cases = {
      {"empty override", [&] { env.emplace("QUELLSTOW_UPDATE_URL", ""); }, "Bad QUELLSTOW_UPDATE_URL"},
      {"override not a URL", [&] { env.emplace("QUELLSTOW_UPDATE_URL", "updates"); }, "Bad QUELLSTOW_UPDATE_URL"},
      {"http override", [&] { env.emplace("QUELLSTOW_UPDATE_URL", "http://127.0.0.1:9/latest.json"); },
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"not JSON", [&] { manifest("<html>busy</html>"); },
       "the update server's reply isn't a release manifest (JSON object)"},
      {"server error", [&] { server.put("/latest.json", {500, "oops", "text/plain"}); },
       "the update server answered 500 Internal Server Error"},
      {"no url", [&] { manifest(R"({"version":"0.7.0","signature":")" + sig + "\"}"); },
       "the `url` field was not set on the updater response"},
      {"no signature", [&] { manifest(R"({"version":"0.7.0","url":"https://x/p"})"); },
       "the `signature` field was not set on the updater response"},
      {"http package", [&] { manifest(R"({"version":"0.7.0","url":"http://x/p","signature":")" + sig + "\"}"); },
       "the package's address http://x/p doesn't use `https`"},
      {"bad version", [&] { manifest(R"({"version":"0.7","url":"https://x/p","signature":")" + sig + "\"}"); },
       "the release's version 0.7 isn't a semantic version"},
      {"truncated", [&] { release(good, signed_release(good, "0.7.0")); server.put("/0.7.0.tar.gz", {200, good.substr(0, 40)}); },
       "the package doesn't match its signature"},
      {"tampered", [&] { std::string bad = good; bad[bad.size() / 2] ^= 1; release(good, signed_release(good, "0.7.0")); server.put("/0.7.0.tar.gz", {200, bad}); },
       "the package doesn't match its signature"},
      {"other key", [&] { release(good, signed_release(good, "0.7.0", &other)); }, "the package was signed with another key"},
      {"older release offered as newer", [&] { release(good, sign(key, good, true, release_comment("0.4.0", "0.7.0.tar.gz"))); },
       "the package was signed as version 0.4.0, but is offered as 0.7.0"},
      {"download refused", [&] { release(good, signed_release(good, "0.7.0")); server.put("/0.7.0.tar.gz", {404, "gone"}); },
       "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    env.reset();
    shared->update_note.value.reset();
    c.arrange();
    ::testing::internal::CaptureStderr();
    check();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Couldn't check for updates: " + c.line + "\n") << c.name;
    EXPECT_EQ(note(), "Couldn't check") << c.name;
    EXPECT_EQ(pending(), "0.6.0") << c.name;
    EXPECT_EQ(last_state()["update_note"], "Couldn't check") << c.name;
  }
  EXPECT_EQ(tray_update_item(*shared), "Restart to update to 0.6.0");
  env.reset();
  shared->pending_update.value.reset();
  EXPECT_EQ(tray_update_item(*shared), "Check for updates (Couldn't check)");
}

TEST_F(Updates, AClickChecksAndAFailedInstallIsDroppedAndChecksAgain) {
  publish("0.6.0");
  click();
  // The note shows at once, before the check has run.
  EXPECT_EQ(first_state()["update_note"], "Checking…");
  // The check stores the release, then sends the state: wait for that state, so that it
  // can't arrive after the refusal's below.
  ASSERT_TRUE(wait_until([&] {
    json::Value state = last_state();
    return state.is_object() && !state["update_ready"].is_null();
  }, kLeastWait, std::chrono::milliseconds(10)));
  ASSERT_EQ(pending(), "0.6.0");
  EXPECT_EQ(tray_update_item(*shared), "Restart to update to 0.6.0");

  // The install's folder can't be made (a file stands where it goes): refused and dropped.
  std::ofstream(dir / "install") << "in the way";
  ::testing::internal::CaptureStderr();
  click();
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("Couldn't install the update: Couldn't create ")) << line;
  EXPECT_EQ(note(), "Couldn't install it");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(last_state()["update_ready"].is_null());
  EXPECT_EQ(tray_update_item(*shared), "Check for updates (Couldn't install it)");

  // The next click checks again and downloads the release again.
  click();
  EXPECT_EQ(first_state()["update_note"], "Checking…");
  wait_while_checking();
  wait_until([&] { return pending().has_value(); }, kLeastWait, std::chrono::milliseconds(10));
  EXPECT_EQ(pending(), "0.6.0");
  EXPECT_EQ(server.requests("/0.6.0.tar.gz"), 2);
}

// A build that trusts no release key, and a copy that runs outside an install, can't update
// themselves: the background check and a click only say why, and the update host hears
// nothing (no manifest asked for, no package fetched).
TEST_F(Updates, AProgramThatCantUpdateItselfSaysWhyAndAsksNobody) {
  publish("0.6.0");
  struct Case {
    std::string name;
    bool key;
    InstallPlace place;
    std::string note;
  };
  for (const auto& c : std::vector<Case>{
           {"no release key", false, place, std::string(kNoteNotSetUp)},
           {"no release key, not installed", false, std::unexpected("runs from a build folder"), std::string(kNoteNotSetUp)},
           {"not installed", true, std::unexpected("runs from a build folder"), std::string(kNoteNotInstalled)}}) {
    shared->updater = c.key ? settings_for(key, server.url("/latest.json")) : json::Value::object();
    if (!c.key) shared->updater["endpoints"] = json::Value::array({server.url("/latest.json")});
    shared->update_note.value.reset();
    EXPECT_EQ(update_blocker(*shared, c.place), c.note) << c.name;
    check_and_download(*shared, c.place);
    EXPECT_EQ(note(), c.note) << c.name;
    EXPECT_EQ(last_state()["update_note"], c.note) << c.name;
    check_or_install(shared, c.place);
    EXPECT_EQ(note(), c.note) << c.name;
    EXPECT_EQ(last_state()["update_note"], c.note) << c.name;
    EXPECT_EQ(tray_update_item(*shared), "Check for updates (" + c.note + ")") << c.name;
    EXPECT_EQ(pending(), std::nullopt) << c.name;
  }
  EXPECT_EQ(server.requests("/latest.json"), 0);
  EXPECT_EQ(server.requests("/0.6.0.tar.gz"), 0);
  shared->updater = settings_for(key, server.url("/latest.json"));
  EXPECT_EQ(update_blocker(*shared, place), std::nullopt);
}

// One check at a time, whoever asks, and never on the async runtime: while a check waits on a
// slow update server, a second click and the background check start nothing, and the
// runtime still runs the other commands' work.
TEST_F(Updates, OneCheckAtATimeAndTheRuntimeStaysFree) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> asked{0};
  TestHttpsServer slow([&](const SeenRequest&) {
    ++asked;
    released.wait();
    return TestAnswer{204, {}, ""};
  });
  // The server's requests are let go before it stops, however the test ends.
  std::once_flag opened;
  auto open = [&] { std::call_once(opened, [&] { go.set_value(); }); };
  std::shared_ptr<void> open_at_end(nullptr, [&](void*) { open(); });
  shared->updater = settings_for(key, slow.url("/latest.json"));
  click();
  wait_until([&] { return asked != 0; }, kLeastWait, std::chrono::milliseconds(10));
  ASSERT_EQ(asked, 1);
  click();
  click();
  check();  // the background check: returns at once
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) run_async([ran] { ++*ran; });
  wait_until([&] { return *ran >= 2; }, kLeastWait, std::chrono::milliseconds(10));
  EXPECT_EQ(*ran, 2) << "the async runtime is held by update checks";
  EXPECT_EQ(note(), "Checking…");
  open();
  wait_while_checking();
  EXPECT_EQ(note(), "Up to date");
  // The others asked nothing meanwhile; a click after the end checks again.
  EXPECT_EQ(asked, 1);
  click();
  wait_while_checking();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(note(), "Up to date");
}

}  // namespace
