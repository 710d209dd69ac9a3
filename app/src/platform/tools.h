// Outside tools: programs found on PATH, run to their end with bounded outputs.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ToolRun {
  bool started = false;    // false: the program couldn't be found or started
  bool timed_out = false;  // ran past the limit: its whole process group was killed
  bool io_error = false;   // reading its outputs failed
  int exit_code = -1;      // its exit status; -1 when it ended by a signal
  std::string out;         // standard output, at most `max_output` bytes
  std::string err;         // standard error, at most `max_output` bytes
};

// Runs `program`, found by its bare name on PATH (absolute entries only, so the folder can't
// supply it), with `args`, in `folder`, with this program's environment plus `extra_env`,
// standard input from the null device, in a process group of its own. Both outputs are read
// side by side to their ends; bytes past `max_output` are read and dropped. Past `limit` the
// whole group gets SIGKILL. The child is always reaped before this returns.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& folder,
                 const std::vector<std::pair<std::string, std::string>>& extra_env,
                 std::chrono::milliseconds limit, std::size_t max_output);

// The program file that `name` (a bare name) names through PATH, searching its absolute
// entries only; none when no such executable file is there.
std::optional<std::string> find_program(const std::string& name);

}  // namespace platform
