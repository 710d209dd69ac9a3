// The MPRIS backend with real players on a private session bus, read through the media
// watcher that uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "companions/media.h"
#include "companions/media_testing.h"
#include "tests/support/desktop_testing.h"
#include "platform/linux/mpris_testing.h"
#include "tests/support/support.h"

namespace {

using namespace testing_desktop;
using testing_mpris::FakePlayer;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

FakePlayer::Props playing(const std::string& title, const std::string& art = "") {
  FakePlayer::Props p;
  p.status = "Playing";
  p.title = title;
  p.artists = {"Ann", "Bo"};
  p.length_us = 200'000'000;
  p.position_us = 5'000'000;
  p.art_url = art;
  return p;
}

bool nothing(const std::optional<Media>& m) { return !m; }

TEST(Media, ReadsThePlayerOnTheBus) {
  DesktopSession bus("bus");  // a session bus of the test's own
  ASSERT_TRUE(bus.ok()) << bus.error;
  TempDir dir;
  put(dir.path / "a.png", kPng);
  std::string art = "file://" + (dir.path / "a.png").string();

  MediaWatch watch;
  EXPECT_EQ(read_media(watch), std::nullopt);  // no player

  FakePlayer player("fake");
  ASSERT_TRUE(player.ok);
  std::uint64_t before = now_ms();
  player.set(playing("Song", art));
  auto media = look_until(watch, titled("Song"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->title, "Song");
  EXPECT_EQ(media->artist, "Ann, Bo");
  EXPECT_TRUE(media->playing);
  EXPECT_EQ(media->positionMs, 5'000u);
  EXPECT_EQ(media->durationMs, 200'000u);
  EXPECT_GE(media->atMs, before);
  EXPECT_LE(media->atMs, now_ms());
  EXPECT_EQ(media->cover, read_cover(art));
  EXPECT_EQ(watch.track_key, "Song\nAnn, Bo");

  struct Case {
    const char* name;
    FakePlayer::Props props;
    std::optional<std::string> title;
  };
  auto paused = playing("Song");
  paused.status = "Paused";
  auto stopped = playing("Song");
  stopped.status = "Stopped";
  auto live = playing("Radio");
  live.length_us = 0;
  auto no_artist = playing("Solo");
  no_artist.artists.clear();
  const Case cases[] = {
      {"paused", paused, "Song"},
      {"stopped", stopped, std::nullopt},
      {"empty title", playing(""), std::nullopt},
      {"live stream", live, "Radio"},
      {"no artist", no_artist, "Solo"},
  };
  for (const auto& c : cases) {
    player.set(c.props);
    auto m = look_until(watch, [&](const std::optional<Media>& m) {
      if (!m || !c.title) return !m && !c.title;
      return m->title == *c.title && m->playing == (c.props.status == "Playing") &&
             m->durationMs == static_cast<std::uint64_t>(c.props.length_us / 1000);
    });
    EXPECT_EQ(m.has_value(), c.title.has_value()) << c.name;
    if (m) {
      EXPECT_EQ(m->title, *c.title) << c.name;
    }
  }
  EXPECT_EQ(watch.track_key, "Solo\n");

  // The player leaves the bus: nothing plays.
  player.set(playing("Song"));
  ASSERT_TRUE(look_until(watch, titled("Song")));
  player.leave();
  EXPECT_EQ(look_until(watch, nothing), std::nullopt);
}

TEST(Media, PlayersAreReadOnlyWhenTheySignalAChange) {
  DesktopSession bus("bus");
  ASSERT_TRUE(bus.ok()) << bus.error;
  FakePlayer player("fake");
  ASSERT_TRUE(player.ok);
  player.set(playing("Song"));
  Fixture f;
  MediaWatch watch;
  auto sent = [&] {
    std::vector<std::string> out;
    for (auto& e : platform::take_emitted(f.shared->app))
      if (e.event == "media") out.push_back(e.payload);
    return out;
  };
  media_pass(*f.shared, watch);
  ASSERT_EQ(sent().size(), 1u);
  ASSERT_TRUE(watch.bus);
  int reads = player.read_count();

  // Quiet players cost nothing: passes ask nothing, and a change the player keeps to itself
  // isn't seen.
  player.set(playing("Unannounced"), true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(platform::wait_for_media_signal(*watch.bus, 50));
    media_pass(*f.shared, watch);
  }
  EXPECT_EQ(player.read_count(), reads);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_part(f.shared->media)->title, "Song");

  // A change it signals ends the watcher's wait and reaches the state on the next pass.
  struct Case {
    const char* name;
    FakePlayer::Props props;
    const char* part;  // of the `media` sent
  };
  auto seeked = playing("Next");
  seeked.position_us = 60'000'000;
  auto paused = seeked;
  paused.status = "Paused";
  const Case cases[] = {
      {"a new track", playing("Next"), "\"title\":\"Next\""},
      {"a seek", seeked, "\"positionMs\":60000"},
      {"paused", paused, "\"playing\":false"},
  };
  for (const auto& c : cases) {
    reads = player.read_count();
    player.set(c.props);
    std::vector<std::string> got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
      ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000)) << c.name;
      media_pass(*f.shared, watch);
      got = sent();
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_NE(got[0].find(c.part), std::string::npos) << c.name << ": " << got[0];
    // Signals that come together may share a read; never more than one each.
    while (platform::wait_for_media_signal(*watch.bus, 200)) media_pass(*f.shared, watch);
    EXPECT_TRUE(sent().empty()) << c.name;
    EXPECT_GE(player.read_count(), reads + 1) << c.name;
    EXPECT_LE(player.read_count(), reads + (c.props.position_us != 5'000'000 ? 2 : 1)) << c.name;
  }

  // A player that joins is read; one that leaves is dropped without asking anyone.
  FakePlayer other("other");
  ASSERT_TRUE(other.ok);
  auto other_song = playing("Other");
  other.set(other_song, true);
  ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000));
  media_pass(*f.shared, watch);
  EXPECT_EQ(read_part(f.shared->media)->title, "Other");  // plays while the first one pauses
  other.leave();
  ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000));
  reads = player.read_count();
  media_pass(*f.shared, watch);
  EXPECT_EQ(read_part(f.shared->media)->title, "Next");
  EXPECT_EQ(player.read_count(), reads);
}

TEST(Media, APlayerThatNeverAnswersHoldsNothingUp) {
  DesktopSession bus("bus");
  ASSERT_TRUE(bus.ok()) << bus.error;
  FakePlayer hung("hung", false);
  FakePlayer player("real");
  ASSERT_TRUE(hung.ok && player.ok);
  player.set(playing("Song"));
  MediaWatch watch;
  auto start = std::chrono::steady_clock::now();
  auto media = look_until(watch, titled("Song"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(media);
  EXPECT_EQ(media->title, "Song");
  // One time-out for the silent player, not one a call.
  EXPECT_LT(took, std::chrono::milliseconds(4 * kMediaCallTimeoutMs));
  // The control command picks the same player and isn't held up either.
  ASSERT_TRUE(media_control("next"));
  EXPECT_EQ(player.recorded(), std::vector<std::string>{"Next"});
}

TEST(MediaControl, ReachesThePlayerTheWatcherShows) {
  DesktopSession bus("bus");
  ASSERT_TRUE(bus.ok()) << bus.error;
  FakePlayer a("a"), b("b");
  ASSERT_TRUE(a.ok && b.ok);
  auto paused = playing("Paused one");
  paused.status = "Paused";
  a.set(paused);
  auto stopped = playing("Playing one");
  stopped.status = "Stopped";
  b.set(stopped);
  ASSERT_TRUE(media_control("toggle"));  // the paused one
  EXPECT_EQ(a.recorded(), std::vector<std::string>{"PlayPause"});
  b.set(playing("Playing one"));
  MediaWatch watch;
  ASSERT_TRUE(look_until(watch, titled("Playing one")));
  for (const char* action : {"previous", "toggle", "next"}) EXPECT_TRUE(media_control(action)) << action;
  EXPECT_EQ(b.recorded(), (std::vector<std::string>{"Previous", "PlayPause", "Next"}));
  EXPECT_EQ(a.recorded().size(), 1u);
  for (const char* action : {"Toggle", "next ", ""})
    EXPECT_EQ(media_control(action).error(), std::string("No media action called ") + action);
  // b stops: the paused player is the one shown and controlled.
  b.set(stopped);
  ASSERT_TRUE(look_until(watch, titled("Paused one")));
  EXPECT_TRUE(media_control("toggle"));
  EXPECT_EQ(a.recorded(), (std::vector<std::string>{"PlayPause", "PlayPause"}));
  // Nobody playing or paused.
  a.set(stopped);
  EXPECT_EQ(media_control("toggle").error(), "Nothing is playing");
}

}  // namespace
