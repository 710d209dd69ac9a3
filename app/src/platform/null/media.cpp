// The null media players: the players the script sets, their reads and the calls made to them
// recorded. A watcher reads them again only after set_players (their signal).
#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "platform/null/script.h"

namespace platform {

struct MediaConnection {};

struct MediaWatcher {
  std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();  // signals taken in
  std::vector<MediaPlayerInfo> last;                               // the players as last read
};

namespace {

// The players as read now (each stamped with the moment of the read unless the script did).
std::vector<MediaPlayerInfo> read_players(null::Desktop& d) {
  ++d.player_reads;
  std::vector<MediaPlayerInfo> players = d.players;
  std::uint64_t now = now_ms();
  for (auto& p : players)
    if (p.read_at_ms == 0) p.read_at_ms = now;
  return players;
}

// The text of a missing session bus, as the script says; none while there is one.
std::optional<std::string> no_bus() {
  std::optional<std::string> missing;
  null::peek([&](const null::Desktop& d) { missing = d.no_media_bus; });
  return missing;
}

}  // namespace

std::expected<std::shared_ptr<MediaConnection>, std::string> open_media_connection(int) {
  if (auto missing = no_bus()) return std::unexpected(*missing);
  return std::make_shared<MediaConnection>();
}

std::expected<std::vector<MediaPlayerInfo>, std::string> read_media_players(MediaConnection&, int) {
  std::expected<std::vector<MediaPlayerInfo>, std::string> out;
  null::script([&](null::Desktop& d) {
    if (d.no_media_bus)
      out = std::unexpected(*d.no_media_bus);
    else
      out = read_players(d);
  });
  return out;
}

std::expected<void, std::string> media_player_call(MediaConnection&, const std::string& player,
                                                   const char* method, int) {
  bool found = false;
  null::script([&](null::Desktop& d) {
    found = !d.no_media_bus && std::ranges::any_of(d.players, [&](const MediaPlayerInfo& p) {
              return p.id == player;
            });
    if (found) d.media_calls.emplace_back(player, method);
  });
  if (!found) return std::unexpected("The player " + player + " isn't on the bus");
  return {};
}

std::expected<std::shared_ptr<MediaWatcher>, std::string> open_media_watcher(int) {
  if (auto missing = no_bus()) return std::unexpected(*missing);
  return std::make_shared<MediaWatcher>();
}

bool media_watcher_closed(MediaWatcher&) { return no_bus().has_value(); }

std::expected<std::vector<MediaPlayerInfo>, std::string> watched_media_players(MediaWatcher& watcher,
                                                                               int) {
  std::optional<std::string> missing;
  null::script([&](null::Desktop& d) {
    missing = d.no_media_bus;
    if (missing || watcher.seen == d.media_signals) return;
    watcher.last = read_players(d);
    watcher.seen = d.media_signals;
  });
  if (missing) return std::unexpected(*missing);
  return watcher.last;
}

bool wait_for_media_signal(MediaWatcher& watcher, int wait_ms) {
  return null::wait_for([&](null::Desktop& d) { return d.media_signals != watcher.seen; }, wait_ms);
}

}  // namespace platform
