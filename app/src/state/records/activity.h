// A wrapped command's run (quellstow-run), as the island shows it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct Activity {
  std::string id;
  std::string command;
  std::string name;
  std::string cwd;
  std::uint64_t startedMs = 0;
  std::optional<std::uint64_t> endedMs;
  std::optional<std::int64_t> exitCode;
};
