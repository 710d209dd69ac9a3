/*
 * Reads the now-playing track from desktop media players, picks one player, and builds a Media
 * record with title, artists, play state, position and a cover turned into a data URL, which is
 * sent to the page only when it changes. run_media_loop calls media_pass over and over; media_pass
 * checks show_media and calls read_media with one long-lived MediaWatch that keeps the bus
 * connection, the current track and the cover state. Covers come from file, data or https
 * addresses, and web covers are fetched on a worker thread, one at a time. media_control and the
 * watcher update one history of player states under a mutex, so both choose from the same times.
 */
#include "companions/media.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "common/files.h"
#include "common/json.h"
#include "companions/outbound.h"
#include "state/state.h"
#include "common/text.h"
#include "state/page_events.h"

namespace {

std::uint64_t steady_ms() {
  // A steady clock, so the times stored in the player history keep their order when the wall clock
  // is changed.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The watcher and control calls share what they have seen of the players.
struct SharedHistory {
  std::mutex lock;
  PlayerHistory players;
};
SharedHistory& shared_history() {
  // Allocated once and never destroyed, so it stays usable for as long as the process runs.
  static SharedHistory* h = new SharedHistory;
  return *h;
}

std::optional<platform::MediaPlayerInfo> current_player(platform::MediaConnection& bus) {
  auto players = platform::read_media_players(bus, kMediaCallTimeoutMs);
  if (!players) return std::nullopt;
  auto& history = shared_history();
  std::lock_guard guard(history.lock);
  // Each call also updates the shared history with the players seen now.
  auto chosen = choose_player(*players, history.players, steady_ms());
  if (!chosen) return std::nullopt;
  return (*players)[*chosen];
}

std::string base64(std::string_view bytes) {
  // Room for 4 * ceil(n / 3) characters plus the NUL that EVP_EncodeBlock writes: 5 bytes give a
  // buffer of 9 and a result of 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  while (text.size() % 4 != 0) text += '=';
  std::size_t padding = 0;
  // Counts at most three trailing '=', and three are rejected.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 3; ++it) ++padding;
  if (padding > 2) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  // EVP_DecodeBlock returns 3 bytes for every 4 characters, padding included, so the padding count
  // is taken off below: 8 characters with two '=' give n = 6 and 4 bytes.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative n means the text held characters that are not base64.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// "image/jpeg; charset=x" -> "image/jpeg"
std::string bare_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  return std::string(type);
}

// Rejects an empty cover as well as one over kMaxCoverBytes.
bool cover_size_ok(std::size_t n) { return n >= 1 && n <= kMaxCoverBytes; }

std::string data_url(const std::string& type, std::string_view bytes) {
  return "data:" + type + ";base64," + base64(bytes);
}

std::optional<std::string> file_cover(std::string_view url) {
  // file://[localhost]/path, the path percent-encoded.
  std::string_view rest = url.substr(7);
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with("/")) return std::nullopt;
  // The query and fragment are cut before the path is percent-decoded.
  std::string path = percent_decode(rest.substr(0, rest.find_first_of("?#")));
  // A path containing a NUL after decoding is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto bytes = read_file_bytes(path, kMaxCoverBytes);
  if (!bytes || !cover_size_ok(bytes->size())) return std::nullopt;
  // No type is given for a file, so cover_type sniffs the bytes and falls back to image/png.
  return data_url(cover_type(std::nullopt, *bytes), *bytes);
}

std::optional<std::string> inline_cover(std::string_view url) {
  // data:[<type>][;<parameter>...][;base64],<data>
  std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The text between "data:" and the comma: "data:image/png;base64,..." gives "image/png;base64",
  // and then "image/png" once the suffix is removed.
  std::string_view head = url.substr(5, comma - 5);
  bool is_base64 = head.ends_with(";base64");
  if (is_base64) head.remove_suffix(7);
  // Base64 text is short of the decoded cap by a third; anything longer can't fit.
  if (url.size() - comma - 1 > 3 * kMaxCoverBytes) return std::nullopt;
  std::string data = percent_decode(url.substr(comma + 1));
  // Without ";base64", the percent-decoded text is used as the bytes themselves.
  std::optional<std::string> bytes = is_base64 ? unbase64(std::move(data)) : std::move(data);
  if (!bytes || !cover_size_ok(bytes->size())) return std::nullopt;
  // A declared type is used only if it starts with "image/"; otherwise the sniffed type is used.
  auto declared = keep_image_type(bare_type(head));
  auto sniffed = sniff_image_type(*bytes);
  if (!declared && !sniffed) return std::nullopt;  // not an image
  return data_url(declared ? *declared : *sniffed, *bytes);
}

// Declared here so read_cover can call it; it is defined at the end of the file.
std::optional<std::string> web_cover(const std::string& url);

}  // namespace

std::optional<std::string> keep_image_type(const std::optional<std::string>& type) {
  if (type && type->starts_with("image/")) return type;
  return std::nullopt;
}

std::optional<std::string> sniff_image_type(std::string_view b) {
  // The well-known leading signatures of PNG, JPEG, GIF and WebP files; WebP needs 12 bytes to
  // check its RIFF header.
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string cover_type(const std::optional<std::string>& given, std::string_view bytes) {
  if (auto kept = keep_image_type(given ? std::optional(bare_type(*given)) : std::nullopt))
    if (kept->size() > 6) return *kept;
  if (auto sniffed = sniff_image_type(bytes)) return *sniffed;
  return "image/png";
}

std::optional<std::string> read_cover(const std::string& art_url) {
  // Only these three schemes are read; any other address gives no cover.
  if (art_url.starts_with("file://")) return file_cover(art_url);
  if (art_url.starts_with("data:")) return inline_cover(art_url);
  if (art_url.starts_with("https://")) return web_cover(art_url);
  return std::nullopt;
}

std::optional<std::size_t> choose_player(const std::vector<platform::MediaPlayerInfo>& players,
                                         PlayerHistory& history, std::uint64_t now) {
  // The history is rebuilt from the players present now, so players that are gone drop out of it.
  // A player keeps its time while its status stays the same and gets `now` when the status
  // changes.
  PlayerHistory seen;
  for (const auto& p : players) {
    auto it = history.find(p.id);
    if (it != history.end() && it->second.status == p.status)
      seen[p.id] = it->second;
    else
      seen[p.id] = PlayerSeen{p.status, now};
  }
  history = std::move(seen);
  // Playing players win over paused ones, and within one status the most recent change wins: A
  // playing since 100 and B playing since 200 gives B.
  for (const char* status : {"Playing", "Paused"}) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < players.size(); ++i) {
      if (players[i].status != status) continue;
      if (!best || history[players[i].id].since > history[players[*best].id].since) best = i;
    }
    if (best) return best;
  }
  return std::nullopt;
}

namespace {

void note_failed_fetch(MediaWatch& watch, const std::string& url) {
  // A different address restarts the count, which stops at 255.
  if (watch.failed_url != url) {
    watch.failed_url = url;
    watch.failed_fetches = 0;
  }
  if (watch.failed_fetches < 255) ++watch.failed_fetches;
}

// The web cover for `url`: taken when its fetch has come back, started when it is due. One
// fetch at a time: while one is on its way nothing else starts, however often the artwork
// changes; once it is back, a result for an address the player has left since is dropped and
// the address it shows now is fetched. So a player that changes its artwork many times a second
// costs one fetch at a time, and the newest address wins.
void follow_web_cover(MediaWatch& watch, const std::string& url) {
  if (watch.fetch) {
    std::optional<std::string> cover;
    {
      std::lock_guard guard(watch.fetch->lock);
      // An unfinished fetch returns at once, so no second fetch starts.
      if (!watch.fetch->done) return;  // still on its way
      cover = std::move(watch.fetch->cover);
    }
    // A result for an address the player has left is dropped without being counted.
    if (watch.fetch->url == url) {
      if (watch.cover_reads < 255) ++watch.cover_reads;
      if (cover) {
        watch.cover = std::move(cover);
        watch.cover_url = url;
      } else {
        note_failed_fetch(watch, url);
      }
    }
    watch.fetch.reset();
  }
  // A web address already fetched gives the same image: it isn't fetched again.
  if (watch.cover && watch.cover_url == url) return;
  // After kCoverFetchTries failures at this address, no further fetch starts until another address
  // fails.
  if (watch.failed_url == url && watch.failed_fetches >= kCoverFetchTries) return;
  auto fetch = std::make_shared<CoverFetch>();
  fetch->url = url;
  bool started = spawn_worker(
      [fetch] {
        auto cover = read_cover(fetch->url);
        std::lock_guard guard(fetch->lock);
        fetch->cover = std::move(cover);
        fetch->done = true;
      },
      "a cover fetch");
  // A fetch the system gave no thread counts as a failed one, so it is tried a few times only.
  if (started)
    watch.fetch = std::move(fetch);
  else
    note_failed_fetch(watch, url);
}

}  // namespace

std::optional<Media> read_media(MediaWatch& watch) {
  // A missing or closed connection is reopened on each call until opening succeeds.
  if (!watch.bus || platform::media_watcher_closed(*watch.bus)) {
    watch.bus.reset();
    auto bus = platform::open_media_watcher(kMediaCallTimeoutMs);
    if (!bus) return std::nullopt;
    watch.bus = *bus;
  }
  auto players = platform::watched_media_players(*watch.bus, kMediaCallTimeoutMs);
  // Set before the early return, so media_wait_ms knows whether any player is present.
  watch.players = players && !players->empty();
  if (!players) return std::nullopt;
  std::optional<platform::MediaPlayerInfo> player;
  {
    auto& history = shared_history();
    std::lock_guard guard(history.lock);
    if (auto chosen = choose_player(*players, history.players, steady_ms()))
      player = (*players)[*chosen];
  }
  // A player with no title is shown as nothing.
  if (!player || player->title.empty()) return std::nullopt;

  Media media;
  media.title = player->title;
  // Artists are joined with ", ".
  for (const auto& name : player->artists) {
    if (!media.artist.empty()) media.artist += ", ";
    media.artist += name;
  }
  media.playing = player->status == "Playing";

  std::string key = media.title + "\n" + media.artist;
  // A new title or artist clears the cover state, so the next cover is read afresh.
  if (key != watch.track_key) {
    watch.track_key = key;
    watch.cover_reads = 0;
    watch.cover.reset();
    watch.cover_url.clear();
  }
  // Web covers are fetched in the background; file and data covers are read right here.
  if (player->art_url.starts_with("https://")) {
    follow_web_cover(watch, player->art_url);
  } else {
    // A web fetch on its way is left to finish (its result is dropped then): a new one starts
    // only once it is back.
    if (watch.cover_reads < 3 || !watch.cover || watch.cover_url != player->art_url) {
      // With a cover at an unchanged address, reading stops after three reads; without a cover, it
      // is read again on every pass.
      watch.cover = read_cover(player->art_url);
      watch.cover_url = player->art_url;
      if (watch.cover_reads < 255) ++watch.cover_reads;
    }
  }
  media.cover = watch.cover;
  // Microseconds become milliseconds, and zero or negative values give 0.
  media.positionMs = player->position_us > 0 ? static_cast<std::uint64_t>(player->position_us) / 1000 : 0;
  media.durationMs = player->length_us > 0 ? static_cast<std::uint64_t>(player->length_us) / 1000 : 0;
  // Falls back to now when the player gives no read time.
  media.atMs = player->read_at_ms ? player->read_at_ms : now_ms();
  return media;
}

bool media_changed(const std::optional<Media>& stored, const std::optional<Media>& fresh) {
  // Both absent counts as no change; only one absent counts as a change.
  if (!stored && !fresh) return false;
  if (!stored || !fresh) return true;
  if (stored->title != fresh->title || stored->artist != fresh->artist ||
      stored->playing != fresh->playing || stored->cover != fresh->cover ||
      stored->durationMs != fresh->durationMs)
    return true;
  // Without a duration, position changes alone never count.
  if (fresh->durationMs == 0) return false;
  std::uint64_t expected = stored->positionMs;
  // While playing, the position is expected to advance with time: stored 10000 at 50000 and fresh
  // at 52000 expect 12000. A fresh 13000 drifts 1000 and is no change; 14000 drifts 2000 and is
  // one.
  if (fresh->playing && fresh->atMs > stored->atMs) expected += fresh->atMs - stored->atMs;
  std::uint64_t drift = fresh->positionMs > expected ? fresh->positionMs - expected
                                                     : expected - fresh->positionMs;
  return drift > 1'500;
}

std::string write_media_json(const std::optional<Media>& media) {
  if (!media) return "null";
  json::Value v = json::Value::object();
  v["title"] = media->title;
  v["artist"] = media->artist;
  v["playing"] = media->playing;
  // A missing cover is written as JSON null.
  v["cover"] = media->cover ? json::Value(*media->cover) : json::Value(nullptr);
  v["positionMs"] = media->positionMs;
  v["durationMs"] = media->durationMs;
  v["atMs"] = media->atMs;
  return json::write(v);
}

void media_pass(SharedState& shared, MediaWatch& watch) {
  bool show = false;
  {
    std::lock_guard guard(shared.config.lock);
    show = shared.config.value.show_media;
  }
  // With show_media off, nothing is read, and any stored media is cleared with one event.
  std::optional<Media> fresh = show ? read_media(watch) : std::nullopt;
  if (!show) {
    // Shown off: no watcher on the bus, so no player's signal wakes the thread.
    watch.bus.reset();
    watch.players = false;
  }
  // Compared, stored and sent under one hold of the media lock, so the last media sent is the one
  // stored.
  std::lock_guard guard(shared.media.lock);
  if (!media_changed(shared.media.value, fresh)) return;
  shared.media.value = fresh;
  (void)emit_page_event(shared.app, PageEvent::Media, write_media_json(fresh));
}

// Polls each second while players exist or a cover fetch waits to be collected; otherwise it
// passes -1.
int media_wait_ms(const MediaWatch& watch) { return watch.players || watch.fetch ? 1000 : -1; }

void run_media_loop(std::shared_ptr<SharedState> shared) {
  MediaWatch watch;
  for (;;) {
    const std::uint64_t seen = read_part(shared->media_changes);  // taken before the pass reads
    media_pass(*shared, watch);
    if (!read_part(shared->config).show_media) {
      // Off: nothing is watched until the setting changes (wake_media).
      wait_for_change(shared->media_changes, shared->media_wake, seen, std::nullopt);
      continue;
    }
    // Nothing is asked of the players in between: their signals end the wait early.
    if (watch.bus)
      platform::wait_for_media_signal(*watch.bus, media_wait_ms(watch));
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::expected<void, std::string> media_control(const std::string& action) {
  // Each control call opens its own connection rather than using the watcher's.
  auto bus = platform::open_media_connection(kMediaCallTimeoutMs);
  if (!bus) return std::unexpected(bus.error());
  auto player = current_player(**bus);
  if (!player) return std::unexpected("Nothing is playing");
  // Only "previous", "toggle" and "next" are known; any other action is an error.
  const char* method = action == "previous" ? "Previous"
                       : action == "toggle" ? "PlayPause"
                       : action == "next"   ? "Next"
                                            : nullptr;
  if (!method) return std::unexpected("No media action called " + action);
  // The player call is given twice the usual timeout.
  return platform::media_player_call(**bus, player->id, method, 2 * kMediaCallTimeoutMs);
}

namespace {

std::optional<std::string> web_cover(const std::string& url) {
  outbound::Request request;
  request.url = url;
  // The body is capped at the cover limit while it is read.
  request.max_body = kMaxCoverBytes;
  auto reply = outbound::send(request);
  // Any status outside 200 to 299 gives no cover, as does an empty or oversized body.
  if (!reply || reply->status < 200 || reply->status > 299 || !cover_size_ok(reply->body.size()))
    return std::nullopt;
  std::optional<std::string> given;
  // An empty content type is left unset, so the bytes are sniffed instead.
  if (!reply->content_type.empty()) given = reply->content_type;
  return data_url(cover_type(given, reply->body), reply->body);
}

}  // namespace
