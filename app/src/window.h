// Each session's terminal window: lookup from the hook request's client port, and focus.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "json.h"

#include "platform/platform.h"

struct SharedState;

struct WindowEntry {
  bool found = false;
  platform::WindowId hwnd = 0;
  std::uint64_t checkedMs = 0;
};

// Looks up the terminal window of the session from the hook request's client port, stores
// it and emits `windows`. Runs on the hook server thread.
void find_session_window(SharedState& shared, const std::string& session_id,
                         const json::Value& body, std::uint16_t client_port,
                         std::uint64_t entry_ms);
// The page command: brings the session's window to the front.
std::expected<void, std::string> focus_session(SharedState& shared, const std::string& session_id);
