// Usage meter: the account's plan and its usage limits.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "records/usage.h"

struct SharedState;


std::string write_usage_json(const Usage& usage);

// One refresh of the usage record on a thread of its own (started after every change of
// check_usage): fetches the limits, or clears them with check_usage off.
void run_usage_refresh(std::shared_ptr<SharedState> shared);
