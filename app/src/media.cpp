/*
 * Writes the optional media as one JSON object, or the text null when there is none; a missing
 * cover is written as null.
 */
#include "media.h"

#include "json.h"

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
