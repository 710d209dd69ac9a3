// The check status of each session's pull request, by session id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct PrStatus {
  std::string branch;
  std::uint64_t number = 0;
  std::string url;
  std::string state;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::optional<std::uint64_t> finishedAtMs;
};

using PrMap = std::unordered_map<std::string, PrStatus>;
