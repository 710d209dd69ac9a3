#include "decide.h"

#include <fmt/format.h>

#include "common/hex.h"

#include "os.h"
#include "reply.h"
#include "request.h"
#include "settings_file.h"
#include "common/sign.h"

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(300);
// 10 s less than the 3,600 s that Claude Code gives the hook.
constexpr auto kReplyTimeout = std::chrono::seconds(3590);

std::string make_nonce() {
  std::string bytes = os::random_bytes(16);
  return hex_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Sends the signed request and reads the reply; false when the request couldn't be sent or
// nobody waits for the answer any more (Claude Code ended, or stopped reading the hook's
// output): the connection then closes at once, which lets the desktop program drop the ask.
bool exchange(std::uint16_t port, const std::string& key, const std::string& nonce,
              const std::string& body, std::string& reply) {
  const os::Waiter waiter = os::note_waiter();
  auto socket = os::connect_loopback(port, kConnectTimeout);
  if (!socket) return false;
  auto deadline = os::Clock::now() + kReplyTimeout;

  std::string mac = mac_hex(compute_mac(key, kRequestLabel, nonce, body));
  // The head's own signature lets the server take this request on before its body is read,
  // whatever clients without the token hold meanwhile.
  std::string head_mac = mac_hex(compute_mac(key, kHeadLabel, nonce, std::to_string(body.size())));
  std::string head = post_head(
      "/decide", port,
      fmt::format("X-Quellstow-Nonce: {}\r\nX-Quellstow-Mac: {}\r\n{}: {}\r\n", nonce, mac,
                  kHeadMacHeader, head_mac),
      body.size());
  // The head waits for the body's start, so that the server reads both at once.
  if (!os::send_all(*socket, head, deadline, true) || !os::send_all(*socket, body, deadline)) return false;
  // Reading stops when the server closes, or as soon as the framed reply is whole.
  return os::receive(*socket, reply, deadline, reply_complete,
                     [&waiter] { return os::waiter_gone(waiter); });
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void decide_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return;
  auto port = parse_port(args[1]);
  if (!port) return;
  // The hook line names the program's settings folder after the port; the token comes from
  // its config.json so that it never shows on a command line. Older lines are still taken: a
  // key after the port, or the port alone (config.json then found through XDG_CONFIG_HOME or
  // HOME, which Claude Code may have set otherwise).
  std::string key;
  if (args.size() >= 3 && args[2] == kSettingsDirFlag) {
    auto settings = args.size() >= 4 ? read_port_token_in(args[3]) : std::nullopt;
    if (!settings) return;
    key = std::move(settings->token);
  } else if (args.size() >= 3) {
    key = args[2];
  } else if (auto settings = read_port_token()) {
    key = std::move(settings->token);
  } else {
    return;
  }

  auto body = os::read_stdin();
  if (!body) return;
  std::string nonce = make_nonce();

  std::string reply;
  if (!exchange(*port, key, nonce, *body, reply)) return;
  // The connection is closed by now, so nothing but standard output can take these bytes.
  if (auto accepted = check_reply(reply, key, nonce)) os::write_stdout(*accepted);
}
