// The page commands: one dispatcher for the 23 commands of both windows.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

struct SharedState;
struct PreviousForeground;

struct CommandCall {
  std::string name;
  json::Value args;    // the call's arguments, an object keyed by argument name
  std::string window;  // label of the calling window
  // Exactly one answer: the result as compact JSON text, or the error text the page shows.
  // May be called on any thread; the shell carries it back to the page on the main thread.
  std::function<void(std::expected<std::string, std::string>)> respond;
};

// Main thread. False for a name that is none of the commands: the call is left unanswered
// and the shell answers "Command {} not found".
bool dispatch_command(const std::shared_ptr<SharedState>& shared, PreviousForeground& before,
                      CommandCall call);
