// The local hook server on 127.0.0.1.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "bridge/hooks.h"
#include "state/records/activity.h"
#include "state/requests.h"

struct SharedState;


// What the hook server takes on at once; the defaults serve the program, tests pass smaller.
struct ServerLimits {
  // Open connections. At the limit a new connection replaces the one that has been reading its
  // request (or idling between requests) the longest, so slow clients can't lock others out.
  // Room for a few thousand idle ones (a few KB each) keeps a crowd of slow clients from making
  // every newcomer wait behind the ones they replace. Fewer when the process may not open as
  // many descriptors (the server raises its soft limit to the hard one first).
  int max_connections = 4096;
  // /decide requests past their head whose head isn't signed with the token: being read, held,
  // or being answered. Beyond it such a request gets an empty 503, so held asks never use up
  // the room /hook needs. quellstow-run signs its heads: its asks never count here.
  int max_held = 256;
  // Body bytes that requests carrying the token (/hook, /activity, a /decide whose head is
  // signed) may have announced together (a chunked body counts as its route's largest body)
  // until they are answered. Beyond it a request gets an empty 503.
  std::uint64_t max_buffered = 96u << 20;
  // The same for the other /decide bodies, kept apart: their signature can only be checked once
  // they are read, so a client without the token can fill this budget but never the one above.
  std::uint64_t max_unverified = 32u << 20;
  // A request must be read within a time between these two, drawn for each: a crowd of slow
  // clients that connected together then doesn't time out, and come back, all at once.
  std::chrono::milliseconds least_read_time{2500};
  std::chrono::milliseconds read_time{5000};
  // The nonces of signed /decide requests are remembered for as long as an ask can be held and
  // its request read and answered, this many at most: the same head or request again is
  // refused (401), and a new signed one while that many are younger gets an empty 503.
  std::chrono::milliseconds nonce_keep{(kPermissionHookSeconds + 20) * 1000};
  std::size_t max_nonces = 65536;
};

// Binds 127.0.0.1:<port> and starts the server thread; a failed bind sets `problem`.
void start_hook_server(std::shared_ptr<SharedState> shared);
// Binds 127.0.0.1:`port` (0 picks a free port) and starts serving; the bound port, or the
// system's error text. The server runs until the process ends.
std::expected<std::uint16_t, std::string> start_hook_server_on(std::shared_ptr<SharedState> shared,
                                                               std::uint16_t port,
                                                               const ServerLimits& limits = {});
