#include "companions/media.h"

#include "common/json.h"
#include "platform/platform.h"

std::string write_media_json(const std::optional<Media>& media) {
  if (!media) return "null";
  json::Value v = json::Value::object();
  v["title"] = media->title;
  v["artist"] = media->artist;
  v["playing"] = media->playing;
  v["cover"] = media->cover ? json::Value(*media->cover) : json::Value(nullptr);
  v["positionMs"] = media->positionMs;
  v["durationMs"] = media->durationMs;
  v["atMs"] = media->atMs;
  return json::write(v);
}

std::expected<void, std::string> media_control(const std::string& action) {
  auto player = platform::current_media_player();
  if (!player) return std::unexpected(player.error());
  if (!*player) return std::unexpected("Nothing is playing");
  const char* method = action == "previous" ? "Previous"
                       : action == "toggle" ? "PlayPause"
                       : action == "next"   ? "Next"
                                            : nullptr;
  if (!method) return std::unexpected("No media action called " + action);
  return platform::media_player_call(**player, method);
}
