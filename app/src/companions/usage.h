// Usage meter: the account's plan and its usage limits.
#pragma once
#include <memory>
#include <optional>
#include <string>

struct SharedState;

struct UsageLimit {
  double used = 0;  // 0 to 100
  std::optional<std::string> resetsAt;
};

struct Usage {
  std::optional<std::string> plan;
  std::optional<UsageLimit> fiveHour;
  std::optional<UsageLimit> sevenDay;
};

std::string write_usage_json(const Usage& usage);

// One refresh of the usage record on a thread of its own (started after every change of
// check_usage): fetches the limits, or clears them with check_usage off.
void run_usage_refresh(std::shared_ptr<SharedState> shared);
