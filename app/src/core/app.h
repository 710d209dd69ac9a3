// Start-up: builds the shell, runs set-up on the main thread, runs the loop.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// Never returns: ends the process with the loop's exit code.
[[noreturn]] void run_app(int argc, char** argv);

// Puts quellstow-run on the user's PATH: ~/.local/bin/quellstow-run, a symbolic link to
// the quellstow-run beside `program`. An existing link is pointed at the current program;
// a file of the user's own there is left alone. Failures are ignored.
void add_to_user_path();
// The same with the folders named: for tests.
std::expected<void, std::string> link_run_command(const std::filesystem::path& program,
                                                  const std::filesystem::path& bin_dir);

// "--settings" is one of the arguments, exactly.
bool wants_settings(const std::vector<std::string>& args);
