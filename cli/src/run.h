// Run mode: runs a command and reports it to the island as an activity, "running" before and
// "finished" with its exit code after.
#pragma once
#include <string>
#include <vector>

// The arguments joined by blanks, each quoted for the POSIX shell when it needs it.
std::string quote_args(const std::vector<std::string>& args);
[[noreturn]] void run_mode(const std::vector<std::string>& args);
