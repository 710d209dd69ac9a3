// Media watcher: what is playing now, and transport control.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "records/media.h"


std::string write_media_json(const std::optional<Media>& media);

// The page command: "previous", "toggle" or "next" on the player that plays now.
// Blocks until the player has answered; runs on the async runtime.
std::expected<void, std::string> media_control(const std::string& action);
