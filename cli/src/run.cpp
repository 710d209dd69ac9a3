/*
 * Runs a command for run mode and reports it twice over loopback: a "running" activity before it
 * starts and a "finished" one with its exit code after. The port and token are read once from the
 * settings and shared by both reports, as is the id that ties them together. A report is skipped,
 * not retried, when there are no settings or the program can't be reached.
 */
#include "run.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "os.h"
#include "request.h"
#include "settings_file.h"

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(300);
constexpr auto kReportTimeout = std::chrono::milliseconds(1000);

// Bytes a POSIX shell takes literally; bytes from 0x80 up count too, so UTF-8 text such as "café"
// stays unquoted.
bool needs_no_quotes(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80 || std::string_view("@%+=:,./-_").find(static_cast<char>(c)) !=
                          std::string_view::npos;
}

// Best effort: a report that can't be delivered is dropped without a word.
void post_activity(const std::optional<PortToken>& where, const nlohmann::json& report) {
  if (!where) return;
  auto socket = os::connect_loopback(where->port, kConnectTimeout);
  if (!socket) return;
  // Compact output; the replace handler keeps dump from throwing on command text or folders that
  // aren't UTF-8.
  std::string body = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string request = post_head("/activity", where->port,
                                  fmt::format("X-Quellstow-Token: {}\r\n", where->token), body.size());
  request += body;
  if (!os::send_all(*socket, request, os::Clock::now() + kReportTimeout)) return;
  // Wait briefly for the answer, so the report is taken before the connection goes.
  std::string answer;
  // The done test ends the wait at the first byte of any answer, for example a bare 204 head, so
  // one report costs at most about two seconds.
  os::receive(*socket, answer, os::Clock::now() + kReportTimeout,
              [](std::string_view got) { return !got.empty(); });
}

}  // namespace

// An empty argument is never plain and becomes ''. A quote inside a quoted argument closes the
// quotes, adds an escaped quote and reopens them, so it's becomes 'it'\''s'.
std::string quote_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) out.push_back(' ');
    bool plain = !arg.empty();
    for (unsigned char c : arg) plain = plain && needs_no_quotes(c);
    if (plain) {
      out += arg;
      continue;
    }
    out.push_back('\'');
    for (char c : arg) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

void run_mode(const std::vector<std::string>& args) {
  std::string command = quote_args(args);
  // The process id plus the milliseconds clock; both reports carry this id so the program can
  // match "finished" to "running".
  std::string id = fmt::format("{}-{}", os::process_id(), now_ms());
  auto where = read_port_token();

  // nlohmann::json keeps keys sorted; text that isn't UTF-8 (file names are bytes) is written
  // with U+FFFD in place of the bad sequences.
  post_activity(where, {{"command", command},
                        {"cwd", os::current_dir()},
                        {"id", id},
                        {"state", "running"}});

  int code;
  if (auto finished = os::run_command(args)) {
    code = finished->exit_code;
  } else {
    // The command can't start: the error goes to standard error and code 1 is reported and used,
    // like an ordinary failure.
    os::write_stderr(fmt::format("quellstow-run: couldn't start {}: {}\n", command, finished.error()));
    code = 1;
  }

  post_activity(where, {{"exit_code", code}, {"id", id}, {"state", "finished"}});
  // The wrapper exits with the command's code, which is 128 plus the signal when the command was
  // killed.
  os::exit_process(code);
}
