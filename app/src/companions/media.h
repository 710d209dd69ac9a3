// Media watcher: what plays now (MPRIS players on the session bus), its cover, the `media`
// event, and transport control.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media.h"

struct SharedState;

#include "state/records/media.h"

// Covers are 1 byte to 1 MiB.
inline constexpr std::size_t kMaxCoverBytes = 1 << 20;
// Each call to a player (or to the bus) gives up after this long.
inline constexpr int kMediaCallTimeoutMs = 1000;

// A web cover fetched on a worker thread of its own, so a slow network never holds the record
// back. One at a time: the watcher starts the next only once this one is done.
struct CoverFetch {
  std::string url;
  std::mutex lock;
  bool done = false;
  std::optional<std::string> cover;  // the result once done
};

// The watcher thread's own state, kept for its life.
struct MediaWatch {
  std::shared_ptr<platform::MediaWatcher> bus;  // opened again when lost
  std::string track_key;                        // title, a line feed, artist
  std::optional<std::string> cover;             // the last cover read
  std::uint8_t cover_reads = 0;  // cover reads since track_key changed (up to 255)
  std::string cover_url;         // the artwork address of the last read
  std::shared_ptr<CoverFetch> fetch;  // the web cover on its way (or back, not yet taken), if any
  std::string failed_url;             // the web address whose fetches failed, and how often
  std::uint8_t failed_fetches = 0;
  bool players = false;  // the last read listed a player
};

// How long the watcher thread waits for a signal after a pass: a second while a player is
// there or its web cover is on its way; with no player, nothing changes until one comes, and
// its coming is a signal, so without end (-1).
// Exposed for the tests.
int media_wait_ms(const MediaWatch& watch);

// A web cover that can't be fetched is tried this many times for an address, then left out.
inline constexpr std::uint8_t kCoverFetchTries = 3;

// When each player last changed its playback status, as seen by the watcher or a control
// call (steady milliseconds).
struct PlayerSeen {
  std::string status;
  std::uint64_t since = 0;
};
using PlayerHistory = std::map<std::string, PlayerSeen>;

// The player that counts: a playing one (of several, the one that started playing last),
// else a paused one (likewise), else none. Records the players' statuses in `history` at
// `now` and forgets the players that left. Watcher and control use this one rule.
// Exposed for the tests.
std::optional<std::size_t> choose_player(const std::vector<platform::MediaPlayerInfo>& players,
                                         PlayerHistory& history, std::uint64_t now);

// What plays now, from the player the rule picks; none when no player plays or pauses, the
// bus can't be reached, or the title is empty. Players are read only when they signalled a
// change; the position is the one read then, at that moment (`atMs`). The cover is read on
// the first three looks at a track (artwork may come a moment after the title) and while it
// has none; a web cover is fetched in the background and shows from the first look after it
// came (until then the track has none), at most kCoverFetchTries times for an address. One web
// fetch runs at a time; artwork that changes meanwhile is fetched once it is back, the newest
// address only.
std::optional<Media> read_media(MediaWatch& watch);

// The artwork at `art_url` as a data: URL: a file:// path (a regular file), a data: URL of
// an image, or an https:// address; 1 byte to 1 MiB. None for anything else.
// Exposed for the tests.
std::optional<std::string> read_cover(const std::string& art_url);

// The image type of a cover: the given type when it is an image/ type, else the one its
// first bytes show (PNG, JPEG, WebP, GIF), else "image/png".
// Exposed for the tests.
std::string cover_type(const std::optional<std::string>& given, std::string_view bytes);
// The type named by an image's first bytes, none when they show none of these four.
std::optional<std::string> sniff_image_type(std::string_view bytes);

// Would the page notice the change? Positions count only for media of known length, and
// only when they move more than 1,500 ms from where the stored record puts them now.
// Exposed for the tests.
bool media_changed(const std::optional<Media>& stored, const std::optional<Media>& fresh);

// The record's JSON (keys in the page's order), or null.
std::string write_media_json(const std::optional<Media>& media);

// The text when it begins with "image/", else none.
// Exposed for the tests.
std::optional<std::string> keep_image_type(const std::optional<std::string>& type);

// One pass of the watcher: reads (or, with show_media off, clears) the record and, when it
// changed, stores it and sends `media` to the island under the media lock.
// Exposed for the tests.
void media_pass(SharedState& shared, MediaWatch& watch);

// The thread body: a pass, then a wait of up to a second that a player's signal ends, for
// ever.
[[noreturn]] void run_media_loop(std::shared_ptr<SharedState> shared);

// The page command: "previous", "toggle" or "next" on the player the rule picks. Blocks
// until the player has answered (or the time-out); runs on the async runtime.
std::expected<void, std::string> media_control(const std::string& action);
