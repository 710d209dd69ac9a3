/*
 * Exercises the media watcher against the null desktop's scripted MPRIS players and a local HTTPS
 * test server. Pure helpers (change test, JSON, image typing, player choice) are checked with case
 * tables. Covers are read from files, data: URLs and the web. Watcher passes, waits, background
 * fetches and transport commands run against players that ScriptedPlayer(s) set. After a player
 * change the tests wait for the bus signal before reading, since players are read only when they
 * signalled; Gate holds server replies so a fetch can be kept in flight.
 */
#include "companions/media.h"
#include "companions/media_testing.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/desktop_testing.h"
#include "tests/support/https_testing.h"
#include "platform/null/script.h"
#include "tests/support/support.h"

namespace {

using namespace testing_desktop;

// Starts with the bytes sniff_image_type reads as PNG, so anything carrying it is typed image/png
// whatever it is labelled; kJpeg likewise starts with JPEG's.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJpeg = "\xff\xd8\xff\xe0 a jpeg";

// Arguments follow Media's field order: title, artist, playing, cover, positionMs, durationMs,
// atMs. The 200,000 ms default gives a known length, so positions count.
Media track(std::uint64_t position, std::uint64_t at, bool playing = true,
            std::uint64_t duration = 200'000) {
  return Media{"Song", "Band", playing, std::nullopt, position, duration, at};
}

TEST(Media, ChangedOnlyWhenThePageWouldSeeIt) {
  struct Case {
    const char* name;
    std::optional<Media> stored, fresh;
    bool changed;
  };
  // Takes the record by value, so each case edits its own copy of base.
  auto with = [](Media m, auto edit) {
    edit(m);
    return m;
  };
  const Media base = track(10'000, 1'000'000);
  // Worked numbers: base stands at 10,000 ms at clock 1,000,000, so while playing a read at
  // 1,005,000 is expected at 15,000. 16,500 is 1,500 off (no change), while 16,501 and 13,499 are
  // 1,501 off (change). Paused, the expected position stays 10,000. Duration 0 ignores positions
  // entirely.
  const Case cases[] = {
      {"nothing before and after", std::nullopt, std::nullopt, false},
      {"starts playing", std::nullopt, base, true},
      {"stops", base, std::nullopt, true},
      {"plays on at normal speed", base, track(15'000, 1'005'000), false},
      {"seek of 1,500 ms", base, track(16'500, 1'005'000), false},
      {"seek of 1,501 ms", base, track(16'501, 1'005'000), true},
      {"seek back of 1,501 ms", base, track(13'499, 1'005'000), true},
      {"paused, same position", track(10'000, 1'000'000, false), track(10'000, 1'009'000, false), false},
      {"paused seek of 1,501 ms", track(10'000, 1'000'000, false), track(11'501, 1'009'000, false), true},
      {"paused after playing: position held", base, track(10'000, 1'005'000, false), true},
      {"live stream moves", track(10'000, 1'000'000, true, 0), track(99'000, 1'001'000, true, 0), false},
      {"clock behind the stored record", base, track(10'000, 999'000), false},
      {"title", base, with(base, [](Media& m) { m.title = "Other"; }), true},
      {"artist", base, with(base, [](Media& m) { m.artist = ""; }), true},
      {"cover appears", base, with(base, [](Media& m) { m.cover = "data:image/png;base64,AA=="; }), true},
      {"length", base, with(base, [](Media& m) { m.durationMs = 1; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(media_changed(c.stored, c.fresh), c.changed) << c.name;
}

TEST(Media, Json) {
  EXPECT_EQ(write_media_json(std::nullopt), "null");
  // A multi-byte UTF-8 title must come back byte for byte, unescaped; a missing cover is written
  // as JSON null.
  Media m{"T\xC3\xA9", "", false, std::nullopt, 1, 2, 3};
  EXPECT_EQ(write_media_json(m),
            "{\"title\":\"T\xC3\xA9\",\"artist\":\"\",\"playing\":false,\"cover\":null,"
            "\"positionMs\":1,\"durationMs\":2,\"atMs\":3}");
}

TEST(Media, ImageTypes) {
  // A case-sensitive prefix test: "IMAGE/PNG" is dropped, yet a bare "image/" is kept.
  EXPECT_EQ(keep_image_type("image/jpeg"), "image/jpeg");
  EXPECT_EQ(keep_image_type("image/"), "image/");
  EXPECT_EQ(keep_image_type("IMAGE/PNG"), std::nullopt);
  EXPECT_EQ(keep_image_type("application/octet-stream"), std::nullopt);
  EXPECT_EQ(keep_image_type(""), std::nullopt);
  EXPECT_EQ(keep_image_type(std::nullopt), std::nullopt);

  struct Case {
    std::optional<std::string> given;
    std::string bytes;
    std::string type;
  };
  // An image/ type given wins over the bytes, with anything after ';' dropped. Otherwise the bytes
  // decide, and unknown bytes fall back to image/png. A bare "image/" counts as no type here.
  const Case cases[] = {
      {"image/jpeg", kPng, "image/jpeg"},
      {"image/webp; q=1", "x", "image/webp"},
      {"application/octet-stream", kJpeg, "image/jpeg"},
      {"", "GIF89a....", "image/gif"},
      {std::nullopt, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"IMAGE/PNG", kJpeg, "image/jpeg"},
      {"text/plain", "plain text", "image/png"},
      {"image/", "plain text", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(cover_type(c.given, c.bytes), c.type) << c.bytes;
}

TEST(Media, CoversFromFilesAndDataUrls) {
  TempDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    put(dir.path / name, bytes);
    return "file://" + (dir.path / name).string();
  };
  // Exactly kMaxCoverBytes, starting with JPEG bytes so the result is typed image/jpeg; mib + "x"
  // is one byte over.
  std::string mib(kMaxCoverBytes, 'x');
  mib.replace(0, kJpeg.size(), kJpeg);
  std::string png_b64 = "iVBORw0KGgpyZXN0IG9mIGEgcG5n";  // base64 of kPng
  ::mkfifo((dir.path / "fifo").c_str(), 0600);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> cover;
  };
  const Case cases[] = {
      {"png file", file("a.png", kPng), "data:image/png;base64," + png_b64},
      {"file of 1 MiB", file("big.jpg", mib), "data:image/jpeg;base64,"},
      {"file of 1 MiB + 1", file("bigger.jpg", mib + "x"), std::nullopt},
      {"empty file", file("empty.png", ""), std::nullopt},
      {"unknown bytes", file("art", "not an image"), "data:image/png;base64,bm90IGFuIGltYWdl"},
      {"percent-encoded path", file("my art.png", kPng), std::nullopt},  // replaced below
      {"localhost", "file://localhost" + (dir.path / "a.png").string(), "data:image/png;base64," + png_b64},
      {"missing file", "file://" + (dir.path / "nothing.png").string(), std::nullopt},
      {"folder", "file://" + dir.path.string(), std::nullopt},
      {"fifo", "file://" + (dir.path / "fifo").string(), std::nullopt},
      {"data url", "data:image/jpeg;base64,/9j/4CBhIGpwZWc=", "data:image/jpeg;base64,/9j/4CBhIGpwZWc="},
      {"data url, unpadded", "data:image/png;base64," + png_b64.substr(0, png_b64.size()), "data:image/png;base64," + png_b64},
      {"data url of png bytes, generic type", "data:application/octet-stream;base64," + png_b64, "data:image/png;base64," + png_b64},
      {"data url, not an image", "data:text/plain;base64,aGVsbG8=", std::nullopt},
      {"data url, plain text", "data:,hello", std::nullopt},
      {"data url, empty", "data:image/png;base64,", std::nullopt},
      {"data url, bad base64", "data:image/png;base64,*notbase64*", std::nullopt},
      {"http", "http://example.com/a.png", std::nullopt},
      {"other scheme", "ftp://example.com/a.png", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is written as "my art.png" but named in the URL with %20, so read_cover must undo
    // percent escapes.
    if (std::string(c.name) == "percent-encoded path") {
      std::string url = "file://" + dir.path.string() + "/my%20art.png";
      EXPECT_EQ(read_cover(url), "data:image/png;base64," + png_b64) << c.name;
      continue;
    }
    auto cover = read_cover(c.url);
    if (c.cover && c.cover->ends_with(",")) {  // prefix only: the big one
      ASSERT_TRUE(cover) << c.name;
      EXPECT_TRUE(cover->starts_with(*c.cover)) << c.name;
      // Base64 with padding turns n bytes into 4 * ceil(n / 3) characters: 1,048,576 bytes give 4
      // * 349,526 = 1,398,104 after the prefix.
      EXPECT_EQ(cover->size(), c.cover->size() + 4 * ((kMaxCoverBytes + 2) / 3)) << c.name;
    } else {
      EXPECT_EQ(cover, c.cover) << c.name;
    }
  }
  // A data: URL holding more than 1 MiB.
  std::string big = "data:image/jpeg;base64,";
  // Each "/9j/" decodes to 3 bytes: 349,526 groups make 1,048,578 bytes, two over the limit.
  for (std::size_t i = 0; i < (kMaxCoverBytes / 3 + 1); ++i) big += "/9j/";
  EXPECT_EQ(read_cover(big), std::nullopt);
}

TEST(Media, CoversFromTheWeb) {
  std::string mib(kMaxCoverBytes, 'x');
  TestHttpsServer server([&](const SeenRequest& r) -> TestAnswer {
    if (r.target == "/a.jpg") return {200, {{"Content-Type", "image/jpeg"}}, kJpeg};
    if (r.target == "/png-as-bytes") return {200, {{"Content-Type", "application/octet-stream"}}, kPng};
    if (r.target == "/typed") return {200, {{"Content-Type", "image/webp; charset=binary"}}, "x"};
    if (r.target == "/untyped") return {200, {}, "no signature"};
    if (r.target == "/mib") return {200, {{"Content-Type", "image/png"}}, mib};
    if (r.target == "/mib1") return {200, {{"Content-Type", "image/png"}}, mib + "x"};
    if (r.target == "/empty") return {200, {{"Content-Type", "image/png"}}, ""};
    if (r.target == "/to-file") return {302, {{"Location", "file:///etc/hostname"}}, ""};
    return {404, {}, "missing"};
  });
  struct Case {
    const char* path;
    std::optional<std::string> type;  // of the data: URL, none for no cover
  };
  // Same typing rules as for files, from the Content-Type header: parameters are dropped, a
  // generic type falls back to the bytes, 1 MiB is kept and 1 MiB + 1 is not, and an error status
  // gives none.
  const Case cases[] = {
      {"/a.jpg", "image/jpeg"},   {"/png-as-bytes", "image/png"}, {"/typed", "image/webp"},
      {"/untyped", "image/png"},  {"/mib", "image/png"},          {"/mib1", std::nullopt},
      {"/empty", std::nullopt},   {"/to-file", std::nullopt},     {"/gone", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cover = read_cover(server.url(c.path));
    ASSERT_EQ(cover.has_value(), c.type.has_value()) << c.path;
    if (cover) {
      EXPECT_TRUE(cover->starts_with("data:" + *c.type + ";base64,")) << c.path << " " << cover->substr(0, 40);
    }
  }
  // The web path yields exactly the data URL that the data: case above accepts for the same bytes.
  EXPECT_EQ(read_cover(server.url("/a.jpg")), "data:image/jpeg;base64,/9j/4CBhIGpwZWc=");
}

TEST(Media, OnePlayerChoiceRule) {
  using platform::MediaPlayerInfo;
  auto p = [](const char* name, const char* status) {
    MediaPlayerInfo i;
    i.id = name;
    i.status = status;
    return i;
  };
  PlayerHistory history;
  // Playing beats paused; nothing playing or paused is nothing.
  EXPECT_EQ(choose_player({p("a", "Paused"), p("b", "Playing")}, history, 1), 1u);
  EXPECT_EQ(choose_player({p("a", "Stopped"), p("b", "Paused")}, history, 2), 1u);
  EXPECT_EQ(choose_player({p("a", "Stopped"), p("b", "")}, history, 3), std::nullopt);
  EXPECT_EQ(choose_player({}, history, 4), std::nullopt);
  // Stopped and empty statuses never lead, and the empty list at time 4 forgets every player,
  // leaving no history.
  EXPECT_TRUE(history.empty());
  // Of several playing, the one that started playing last.
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Paused")}, history, 10), 0u);
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Playing")}, history, 20), 1u);
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Playing")}, history, 30), 1u);
  EXPECT_EQ(choose_player({p("a", "Paused"), p("b", "Playing")}, history, 40), 1u);
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Playing")}, history, 50), 0u);
  // Both first seen playing at once: the first by name.
  PlayerHistory fresh;
  // Both first seen at time 1 share a start time; the tie goes to a, first by name.
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Playing")}, fresh, 1), 0u);
  // A player that left is forgotten; when it comes back it counts as new.
  EXPECT_EQ(choose_player({p("b", "Playing")}, fresh, 2), 0u);
  EXPECT_EQ(fresh.count("a"), 0u);
  // a is treated as new at 3, later than b's start at 1, so a leads again.
  EXPECT_EQ(choose_player({p("a", "Playing"), p("b", "Playing")}, fresh, 3), 0u);
}

// Lengths are in microseconds: 200,000,000 and 5,000,000 become 200,000 ms and 5,000 ms in the
// record.
platform::MediaPlayerInfo playing(const std::string& title, const std::string& art = "") {
  platform::MediaPlayerInfo p;
  p.status = "Playing";
  p.title = title;
  p.artists = {"Ann", "Bo"};
  p.length_us = 200'000'000;
  p.position_us = 5'000'000;
  p.art_url = art;
  return p;
}

// The null desktop's players for one test: set() changes them and signals it, as an MPRIS
// player does; the desktop is fresh before and after.
struct ScriptedPlayers : platform::null::FreshDesktop {
  void set(std::vector<platform::MediaPlayerInfo> players) {
    platform::null::set_players(std::move(players));
  }
};
// One named player of them.
struct ScriptedPlayer : ScriptedPlayers {
  std::string name;
  // The MPRIS bus-name prefix is added, so tests pass only the last part.
  explicit ScriptedPlayer(const std::string& n) : name("org.mpris.MediaPlayer2." + n) {}
  void set(platform::MediaPlayerInfo p) {
    p.id = name;
    ScriptedPlayers::set({std::move(p)});
  }
};


TEST(Media, ArtworkThatComesAMomentAfterTheTitle) {
  TempDir dir;
  std::string art = "file://" + (dir.path / "cover.png").string();
  ScriptedPlayer player("fake");
  player.set(playing("Song", art));  // the file isn't written yet

  Fixture f;
  MediaWatch watch;
  // One watcher pass; returns the payloads of the media events it sent, and checks that every
  // event went to the island.
  auto pass = [&] {
    media_pass(*f.shared, watch);
    std::vector<std::string> sent;
    for (auto& e : platform::take_emitted(f.shared->app)) {
      EXPECT_EQ(e.label, "island");
      if (e.event == "media") sent.push_back(e.payload);
    }
    return sent;
  };
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("\"cover\":null"), std::string::npos) << first[0];
  // Nothing new was signalled, so the record is unchanged and nothing is sent.
  EXPECT_TRUE(pass().empty());  // plays on: nothing new
  put(dir.path / "cover.png", kPng);
  auto second = pass();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("\"cover\":\"data:image/png;base64,"), std::string::npos) << second[0];
  // Three reads made and a cover held: the same track keeps it.
  put(dir.path / "cover.png", kJpeg);
  // The file now holds a JPEG, but with three reads made and a cover held the cover is not read
  // again, so nothing is sent.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pass().empty());
  EXPECT_EQ(watch.cover_reads, 3);

  // A seek of 10 s is news; the command answers what was sent.
  auto seeked = playing("Song", art);
  seeked.position_us = 15'000'000;
  player.set(seeked);
  // Players are read only after a signal; waiting here makes sure the pass sees the seek.
  ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000));
  auto third = pass();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0].find("\"positionMs\":15000"), std::string::npos) << third[0];
  // The stored record and the sent payload must match.
  EXPECT_EQ(write_media_json(read_part(f.shared->media)), third[0]);

  // Media shown off: null once; on again: the record again.
  f.shared->config.value.show_media = false;
  // With show_media off the record is cleared once; the next pass finds null already stored and
  // sends nothing.
  EXPECT_EQ(pass(), std::vector<std::string>{"null"});
  EXPECT_TRUE(pass().empty());
  f.shared->config.value.show_media = true;
  EXPECT_EQ(pass().size(), 1u);
}

// With no player nothing can change until one comes, and its coming wakes the wait: the watcher
// then sleeps until a signal; with one, it looks every second.
TEST(Media, WaitsLongOnlyWhileNoPlayerIsThere) {
  Fixture f;
  MediaWatch watch;
  media_pass(*f.shared, watch);
  ASSERT_TRUE(watch.bus);
  // After a pass that found no player the wait is endless (-1); a player's arrival signal is what
  // ends it.
  EXPECT_EQ(media_wait_ms(watch), -1);
  ScriptedPlayer player("fake");
  player.set(playing("Song", ""));
  ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000));
  media_pass(*f.shared, watch);
  EXPECT_EQ(media_wait_ms(watch), 1'000);
}

// A network that holds replies until the test lets them go.
struct Gate {
  std::mutex lock;
  std::condition_variable moved;
  // Stays true once set, so every later request also passes straight through.
  bool open = false;
  void pass() {
    std::unique_lock guard(lock);
    moved.wait(guard, [&] { return open; });
  }
  void let_go() {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    moved.notify_all();
  }
};
// Lets the gate's replies go when it goes: declared after the server, before the server ends
// (which waits for them).
struct LetGoOnExit {
  Gate& gate;
  ~LetGoOnExit() { gate.let_go(); }
};

TEST(Media, WebArtworkComesAfterTheTitleAndIsFetchedOncePerAddress) {
  Gate gate;
  TestHttpsServer server([&](const SeenRequest& r) -> TestAnswer {
    if (r.target == "/broken.jpg") return {500, {}, "no"};
    if (r.target == "/slow.jpg") gate.pass();
    return {200, {{"Content-Type", "image/jpeg"}}, kJpeg};
  });
  // Declared after server so it is destroyed first, freeing any held handler before the server
  // waits for it.
  LetGoOnExit on_exit{gate};
  auto count = [&](const std::string& target) {
    int n = 0;
    for (auto& r : server.requests()) n += r.target == target;
    return n;
  };
  const std::string cover = "data:image/jpeg;base64,/9j/4CBhIGpwZWc=";
  auto covered = [&](const std::optional<Media>& m) { return m && m->cover == cover; };

  ScriptedPlayer player("web");
  MediaWatch watch;

  // The title goes out while the cover is still on its way; the cover follows.
  player.set(playing("Song", server.url("/slow.jpg")));
  // The title shows while /slow.jpg is held at the gate; the cover is still absent.
  auto first = look_until(watch, titled("Song"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cover, std::nullopt);
  gate.let_go();
  EXPECT_TRUE(look_until(watch, covered));
  // Further reads keep the cover without fetching again: one request per address.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(covered(read_media(watch)));
  EXPECT_EQ(count("/slow.jpg"), 1);

  // New artwork for the same track is fetched.
  player.set(playing("Song", server.url("/art/2.jpg")));
  // Same title, new address: the new artwork is fetched.
  EXPECT_TRUE(look_until(watch, [&](const std::optional<Media>&) { return count("/art/2.jpg") == 1; }));

  // Artwork that can't be fetched is tried a few times, then left.
  player.set(playing("Other", server.url("/broken.jpg")));
  // The server answers 500 for this address, so it is tried exactly kCoverFetchTries times.
  EXPECT_TRUE(look_until(watch, [&](const std::optional<Media>&) {
    return count("/broken.jpg") == kCoverFetchTries;
  }));
  // Five more looks over half a second: still no cover, and the count below proves no further
  // request was made.
  for (int i = 0; i < 5; ++i) {
    auto m = look_until(watch, titled("Other"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cover, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count("/broken.jpg"), kCoverFetchTries);
}

// A player that changes its artwork again and again while the network holds every reply: one
// fetch at a time, and once it is back the artwork shown last is the one fetched.
TEST(Media, ArtworkThatKeepsChangingIsFetchedOneAtATimeNewestLast) {
  Gate gate;
  TestHttpsServer server([&](const SeenRequest& r) -> TestAnswer {
    gate.pass();
    return {200, {{"Content-Type", "image/jpeg"}}, kJpeg + r.target};
  });
  LetGoOnExit on_exit{gate};

  ScriptedPlayer player("flipping");
  MediaWatch watch;
  auto art = [&](int i) { return server.url(fmt::format("/cover/{}.jpg", i)); };
  player.set(playing("Song", art(0)));
  ASSERT_TRUE(look_until(watch, titled("Song")));
  constexpr int kChanges = 200;
  // All 200 changes happen while the first fetch is held; each is signalled and read before the
  // next.
  for (int i = 1; i <= kChanges; ++i) {
    player.set(playing("Song", art(i)));
    ASSERT_TRUE(platform::wait_for_media_signal(*watch.bus, 20'000));
    ASSERT_TRUE(read_media(watch));
  }
  // The first fetch is still held: nothing else went out.
  ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 1; }));
  gate.let_go();
  // The test's own fetch, made after the gate opened so it is not held; it is the third entry in
  // targets.
  const std::string newest = read_cover(art(kChanges)).value_or("");
  ASSERT_FALSE(newest.empty());
  auto m = look_until(watch, [&](const std::optional<Media>& m) { return m && m->cover == newest; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cover, newest);
  // The first address and the newest, each once (the read above was this test's own).
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  const std::string last = fmt::format("/cover/{}.jpg", kChanges);
  // Of addresses 1 to 199, none was fetched: only the newest followed once the held fetch came
  // back.
  EXPECT_EQ(targets, (std::vector<std::string>{"/cover/0.jpg", last, last}));
}

TEST(MediaControl, ReachesThePlayerTheRuleChooses) {
  ScriptedPlayers players;
  auto with = [](const char* name, const char* title, const char* status) {
    auto p = playing(title);
    p.id = name;
    p.status = status;
    return p;
  };
  auto calls = [] { return platform::null::snapshot().media_calls; };
  using Calls = std::vector<std::pair<std::string, std::string>>;
  // a pauses and b is stopped, so the rule picks a.
  players.set({with("a", "Paused one", "Paused"), with("b", "Playing one", "Stopped")});
  ASSERT_TRUE(media_control("toggle"));  // the paused one
  EXPECT_EQ(calls(), (Calls{{"a", "PlayPause"}}));
  players.set({with("a", "Paused one", "Paused"), with("b", "Playing one", "Playing")});
  // b now plays, so all three actions go to b.
  for (const char* action : {"previous", "toggle", "next"}) EXPECT_TRUE(media_control(action)) << action;
  EXPECT_EQ(calls(), (Calls{{"a", "PlayPause"}, {"b", "Previous"}, {"b", "PlayPause"}, {"b", "Next"}}));
  // Action names are matched exactly: case, trailing space and the empty string are all refused.
  for (const char* action : {"Toggle", "next ", ""})
    EXPECT_EQ(media_control(action).error(), std::string("No media action called ") + action);
  // With only a stopped player, no call is made and the call count stays at 4.
  players.set({with("a", "Paused one", "Stopped")});
  EXPECT_EQ(media_control("toggle").error(), "Nothing is playing");
  EXPECT_EQ(calls().size(), 4u);
}

TEST(MediaControl, NoSessionBusGivesItsOwnText) {
  ScriptedPlayers players;
  // Fails the media bus with a text of its own, which control must pass on rather than report
  // nothing playing.
  platform::null::script([](platform::null::Desktop& d) {
    d.no_media_bus = "Couldn't reach the session bus";
  });
  auto r = media_control("toggle");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "Nothing is playing");
  EXPECT_FALSE(r.error().empty());
  // The watcher gives no record when the bus can't be reached.
  MediaWatch watch;
  EXPECT_EQ(read_media(watch), std::nullopt);
}

}  // namespace
