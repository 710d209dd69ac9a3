// The desktop's media players (MPRIS on the D-Bus session bus on Linux). Every call gives up
// after `timeout_ms`, so a player (or a bus) that never answers holds nobody up for longer.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct MediaConnection;  // a connection to the players of the caller's own
std::expected<std::shared_ptr<MediaConnection>, std::string> open_media_connection(int timeout_ms);

// One player as it describes itself.
struct MediaPlayerInfo {
  std::string id;                    // the backend's name of the player (its MPRIS bus name)
  std::string status;                // "Playing", "Paused", "Stopped"; "" unknown
  std::string title;
  std::vector<std::string> artists;
  std::int64_t length_us = 0;        // 0 unknown
  std::string art_url;
  std::int64_t position_us = 0;
  std::uint64_t read_at_ms = 0;      // wall clock (epoch ms) when these were read
};
// Every player, asked all at once; one that doesn't answer in time is left out.
std::expected<std::vector<MediaPlayerInfo>, std::string> read_media_players(
    MediaConnection& connection, int timeout_ms);
// Calls Previous, PlayPause or Next on the player (by its id) and waits for its reply.
std::expected<void, std::string> media_player_call(MediaConnection& connection,
                                                   const std::string& player, const char* method,
                                                   int timeout_ms);

// The media watcher's own view of the players: one connection, kept, that follows them by
// their signals (a player joining or leaving, its properties changing, a seek) on a main
// context of the calling thread's own, so nothing is asked while nothing changes. Used by one
// thread only, the one that opened it.
struct MediaWatcher;
std::expected<std::shared_ptr<MediaWatcher>, std::string> open_media_watcher(int timeout_ms);
// The connection was lost (the session's bus went away): open another.
bool media_watcher_closed(MediaWatcher& watcher);
// Takes in the signals that came, reads the players that joined or changed since the last call
// (all at once, each given `timeout_ms`), and gives every player as last read. A player that
// didn't answer is left out until it signals a change. Error when the players can't be listed.
std::expected<std::vector<MediaPlayerInfo>, std::string> watched_media_players(MediaWatcher& watcher,
                                                                               int timeout_ms);
// Sleeps until a player signals a change or `wait_ms` have passed (no end when negative); true
// when one did.
bool wait_for_media_signal(MediaWatcher& watcher, int wait_ms);

}  // namespace platform
