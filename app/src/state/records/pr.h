// The check status of each session's pull request, by session id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct PrStatus {
  std::string branch;
  std::uint64_t number = 0;
  std::string url;
  std::string state;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::optional<std::uint64_t> finishedAtMs;
  std::string folder;  // the folder looked up; never sent
  bool operator==(const PrStatus&) const = default;
};

using PrMap = std::unordered_map<std::string, PrStatus>;

// A look-up of one session's pull request, due at `due_ms` (the wall clock).
struct PrRefresh {
  std::string session_id;
  std::string folder;
  std::uint64_t due_ms = 0;
};

// The look-ups waiting, at most two a session (one now, one a minute later), and whether the
// thread that runs them is there.
struct PrRefreshes {
  std::vector<PrRefresh> waiting;
  bool running = false;
};
