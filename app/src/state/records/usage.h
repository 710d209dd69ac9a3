// The account's plan and its usage limits.
#pragma once
#include <optional>
#include <string>

struct UsageLimit {
  double used = 0;  // 0 to 100
  std::optional<std::string> resetsAt;
  bool operator==(const UsageLimit&) const = default;
};

struct Usage {
  std::optional<std::string> plan;
  std::optional<UsageLimit> fiveHour;
  std::optional<UsageLimit> sevenDay;
  bool operator==(const Usage&) const = default;
};
