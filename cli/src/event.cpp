#include "event.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sign.h"
#include "decide.h"
#include "os.h"
#include "request.h"
#include "settings_file.h"

namespace {

// Claude Code waits for some event lines (Stop): the whole line, from start to exit, takes
// about this at most, however the desktop program fares (down, stopped, slow). Only a large
// body that is still moving (read from standard input, or taken by the program) goes on past
// it, until a moment passes without a byte.
constexpr auto kEventTimeout = std::chrono::milliseconds(2000);
constexpr auto kStall = std::chrono::milliseconds(1000);
constexpr auto kConnectTimeout = std::chrono::milliseconds(300);
// The desktop program refuses a longer /hook body unread.
constexpr std::size_t kMaxEventBody = std::size_t{32} << 20;
// How many processes above it the line names (its shell, Claude Code, the terminal's).
constexpr std::size_t kHandedProcesses = 24;

std::string processes_header() {
  std::string value;
  for (const auto& p : os::parent_chain(kHandedProcesses))
    value += fmt::format("{}{}:{}:{}", value.empty() ? "" : " ", p.pid, p.started,
                         hex_encode({reinterpret_cast<const unsigned char*>(p.name.data()), p.name.size()}));
  if (value.empty()) return value;
  return fmt::format("{}: {}\r\n", kProcessesHeader, value);
}

}  // namespace

void event_mode(const std::vector<std::string>& args) {
  const auto deadline = os::Clock::now() + kEventTimeout;
  if (args.size() < 4 || args[2] != kSettingsDirFlag) return;
  auto port = parse_port(args[1]);
  auto settings = port ? read_port_token_in(args[3]) : std::nullopt;
  if (!settings) return;
  auto body = os::read_stdin(kMaxEventBody, deadline, kStall);
  if (!body) return;
  // Refused unless the listener is this user's own: another user may hold the port while the
  // desktop program is down, and must get neither the token nor the event.
  auto socket = os::connect_loopback(*port, kConnectTimeout);
  if (!socket) return;
  std::string head = post_head(
      "/hook", *port, fmt::format("X-Quellstow-Token: {}\r\n{}", settings->token, processes_header()),
      body->size());
  if (!os::send_all(*socket, head, deadline, true, kStall) ||
      !os::send_all(*socket, *body, deadline, false, kStall))
    return;
  // The reply's head says the event was taken (a Stop before the SessionEnd that follows it).
  std::string reply;
  os::receive(
      *socket, reply, deadline,
      [](std::string_view got) { return got.find("\r\n\r\n") != std::string_view::npos; }, {}, kStall);
}
