// Test helpers for the media watcher: looking at the players until what it gives is right.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "companions/media.h"

// Looks at the players until `ok` holds for what the watcher gives: their signals travel on
// their own time. Gives the last look.
inline std::optional<Media> look_until(MediaWatch& watch,
                                       const std::function<bool(const std::optional<Media>&)>& ok) {
  std::optional<Media> media;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // as the suite's other waits: long enough for a busy machine
  do {
    media = read_media(watch);
    if (ok(media)) return media;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return media;
}
inline auto titled(const std::string& title) {
  return [title](const std::optional<Media>& m) { return m && m->title == title; };
}
