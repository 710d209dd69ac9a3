// The hook server: HTTP/1.1 on 127.0.0.1 with Beast.
//
// One thread, the hook thread, runs the I/O: it accepts connections, reads whole requests
// (with a time limit, the head checks before the body) and handles them where they are read,
// one at a time: checks, parse, handler and reply, with no other thread in between. It is the
// only thread that runs the hook, activity and ask handlers, so the session model keeps a
// single writer. Bodies too large to parse in a moment are parsed (and a /decide body's
// signature checked) on a second thread, the parse thread; the handler still runs on the hook
// thread once the parse is done, so requests with small bodies never wait behind a large one.
// What the server takes on is bounded (ServerLimits): open connections, where a new one
// replaces the one reading the longest; unsigned /decide requests past their head; the body
// bytes announced by token-bearing requests (a /decide head signed with the token counts as
// one), and apart from those the bytes of other /decide bodies, which nobody can authenticate
// before they are read. A /decide request gets a HeldRequest, through
// which it can be answered later from any thread; while it waits, the hook thread watches its
// connection: when the client closes it, the ask is released.
#include "bridge/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/server_parts.h"
#include "platform/self.h"
#include "platform/sockets.h"
#include "state/config.h"
#include "state/state.h"

namespace hook_server {
namespace {

constexpr auto kWriteLimit = std::chrono::seconds(10);
// How often the time limits are checked while connections are open: a limit may be passed by
// up to this much. One timer for all connections spares each request arming and cancelling
// its own.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
constexpr std::size_t kMaxStrayBytes = 64 * 1024;
// Connections waiting to be accepted: room for a flood of them, so that a client's connection
// is queued rather than dropped (a dropped one is tried again only after a second).
constexpr int kListenBacklog = 4096;
// Connections accepted in one go before the requests already accepted are read: at the limit
// each new connection closes an old one, and one that sent its whole request at once must be
// read before it turns old itself.
constexpr int kAcceptBatch = 32;
// How often a server whose port was taken at start tries to bind it again.
constexpr auto kBindRetry = std::chrono::seconds(2);
// Descriptors left for the rest of the program when the connection limit is fitted to the
// process's descriptor limit.
constexpr std::uint64_t kOtherDescriptors = 256;

}  // namespace

// The reply as it goes on the wire: the request's HTTP version, Content-Length on every reply
// but 204, and the Connection header that version needs.
http::response<http::string_body> make_response(HttpReply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res(static_cast<http::status>(reply.status),
                                        version == 10 ? 10 : 11);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  if (reply.status == 204 || reply.status < 200) {
    res.content_length(boost::none);
  } else {
    res.body() = std::move(reply.body);
    res.content_length(res.body().size());
  }
  res.keep_alive(keep_alive);
  return res;
}

namespace {
void arm_accept(HookServer& server);
}

void stop_reading(const ConnPtr& c) {
  if (!c->reading_at) return;
  c->server.reading.erase(*c->reading_at);
  c->reading_at.reset();
}

// Gives back what the connection's request held of the server's bounds.
void release_bounds(const ConnPtr& c) {
  HookServer& server = c->server;
  if (c->reserved_from) *c->reserved_from -= c->reserved;
  c->reserved = 0;
  c->reserved_from = nullptr;
  if (c->counts_as_held) --server.held;
  c->counts_as_held = false;
}

void close_conn(const ConnPtr& c) {
  if (c->closed) return;
  c->closed = true;
  stop_reading(c);
  release_bounds(c);
  if (auto id = std::exchange(c->arrival, std::nullopt))
    asio::post(c->server.ioc, [&server = c->server, id] { leave(server.arrivals, *id); });
  c->watching = false;
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.close();
  HookServer& server = c->server;
  --server.connections;
  if (c->open_at) server.open.erase(*c->open_at);
  c->open_at.reset();
  if (server.accept_paused) {
    server.accept_paused = false;
    arm_accept(server);
  }
}

// A connection ends through close_conn. One whose handler was lost on the way (an exception
// out of it) ends here instead: what it held goes back all the same, on the hook thread, so
// the server's bounds never shrink and accepting never waits for a close that can't come.
Conn::~Conn() {
  if (closed) return;
  try {
    // Its place among the connections reading goes when it reaches the front
    // (oldest_reading drops the ones gone).
    asio::post(server.ioc, [&server = server, reserved = reserved, from = reserved_from,
                            held = counts_as_held, open_at = open_at, arrival = arrival] {
      if (arrival) leave(server.arrivals, *arrival);
      if (from) *from -= reserved;
      if (held) --server.held;
      if (open_at) server.open.erase(*open_at);
      --server.connections;
      if (server.accept_paused) {
        server.accept_paused = false;
        arm_accept(server);
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hook server: a connection's bounds are lost: %s\n", e.what());
  }
}

void write_reply(const ConnPtr& c, HttpReply reply) {
  if (c->closed) return;
  if (c->watching) {
    c->watching = false;
    beast::error_code ec;
    c->stream.socket().cancel(ec);
  }
  stop_reading(c);
  release_bounds(c);
  auto res = std::make_shared<http::response<http::string_body>>(
      make_response(std::move(reply), c->version, c->keep_alive));
  c->deadline = SteadyClock::now() + kWriteLimit;
  http::async_write(c->stream, *res, [c, res](beast::error_code ec, std::size_t) {
    if (ec || !res->keep_alive()) return close_conn(c);
    read_next(c);
  });
}

void refuse_and_close(const ConnPtr& c, unsigned status) {
  c->keep_alive = false;
  write_reply(c, HttpReply{status, {}, {}});
}

void client_gone(const ConnPtr& c, const std::weak_ptr<HeldRequest>& held, std::string reason) {
  if (auto h = held.lock()) {
    h->gone_reason = std::move(reason);
    h->gone.store(true, std::memory_order_release);
  }
  close_conn(c);
  release_gone(*c->server.shared);
}

// Watches a connection whose request waits for its answer, to learn when the client leaves.
void watch(const ConnPtr& c, std::weak_ptr<HeldRequest> held) {
  c->watching = true;
  unsigned round = ++c->watch_round;
  c->stream.socket().async_wait(tcp::socket::wait_read, [c, held, round](beast::error_code ec) {
    if (c->closed || !c->watching || round != c->watch_round) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) return client_gone(c, held, ec.message());
    // Readable: the client closed, or sent more (kept for the next request on the connection).
    auto& socket = c->stream.socket();
    beast::error_code rec, ignored;
    socket.non_blocking(true, ignored);
    std::size_t n = socket.read_some(c->buffer.prepare(4096), rec);
    socket.non_blocking(false, ignored);
    if (rec == asio::error::would_block || rec == asio::error::try_again) return watch(c, held);
    if (rec == asio::error::eof) return client_gone(c, held, "it closed the connection");
    if (rec) return client_gone(c, held, rec.message());
    c->buffer.commit(n);
    if (c->buffer.size() > kMaxStrayBytes)
      return client_gone(c, held, "it sent more than one request at once");
    watch(c, held);
  });
}

// A handle that answers the connection's request from any thread: the reply is written on the
// hook thread, at once when the answer comes from it.
std::shared_ptr<HeldRequest> reply_handle(const ConnPtr& c) {
  return std::make_shared<HeldRequest>([c](HttpReply reply) {
    asio::dispatch(c->server.ioc,
                   [c, reply = std::move(reply)]() mutable { write_reply(c, std::move(reply)); });
  });
}

namespace {

// Ends the reads and writes that are past their time limit: their handlers see the
// cancellation and refuse or close. Bodies whose session is still unknown past their
// hold_all_until hold up the requests behind them no more. Runs while connections are open.
void sweep(HookServer& server) {
  server.sweeping = false;
  if (server.open.empty()) return;
  const auto now = SteadyClock::now();
  std::vector<ConnPtr> holding;
  for (auto it = server.open.begin(); it != server.open.end(); ++it) {
    auto c = it->lock();
    if (c && holds_all_too_long(*c, now)) holding.push_back(c);
    if (!c || c->deadline > now) continue;
    c->deadline = SteadyClock::time_point::max();
    beast::error_code ec;
    c->stream.socket().cancel(ec);
  }
  // Outside the loop: the requests let go run their handlers, which may close connections.
  for (const auto& c : holding) end_hold_on_all(c);
  server.sweeping = true;
  server.sweep.expires_after(kSweepEvery);
  server.sweep.async_wait([&server](beast::error_code) { sweep(server); });
}

void accept_failed(HookServer& server, const std::string& error) {
  if (server.backoff.count() == 0)
    std::fprintf(stderr, "hook server: couldn't accept a connection: %s\n", error.c_str());
  server.backoff = std::clamp(server.backoff * 2, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(1000));
  server.retry.expires_after(server.backoff);
  server.accept_waiting = true;
  server.retry.async_wait([&server](beast::error_code) {
    server.accept_waiting = false;
    arm_accept(server);
  });
}

// The connection that has been reading its request the longest, if any.
ConnPtr oldest_reading(HookServer& server) {
  while (!server.reading.empty()) {
    if (auto c = server.reading.front().lock()) return c;
    server.reading.pop_front();
  }
  return nullptr;
}

void on_acceptable(HookServer& server, beast::error_code ec) {
  if (ec) return accept_failed(server, ec.message());
  for (int batch = 0; batch < kAcceptBatch; ++batch) {
    bool full = server.connections >= server.limits.max_connections;
    if (full && !oldest_reading(server)) break;
    platform::Accepted got = platform::accept_connection({server.acceptor.native_handle()});
    if (got.would_block) break;
    if (!got.connection) return accept_failed(server, got.error);
    // Full: the connection that has been reading the longest makes room. A client sending its
    // request at once is read within a moment, so only slow or idle ones are at the front.
    if (full) close_conn(oldest_reading(server));
    server.backoff = std::chrono::milliseconds(0);
    tcp::socket socket(server.ioc);
    beast::error_code aec;
    socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(got.connection->native),
                  aec);
    if (aec) {
      platform::close_socket(*got.connection);
      return accept_failed(server, aec.message());
    }
    auto c = std::make_shared<Conn>(server, std::move(socket));
    ++server.connections;
    server.open.push_back(c);
    c->open_at = std::prev(server.open.end());
    if (!server.sweeping) {
      server.sweeping = true;
      server.sweep.expires_after(kSweepEvery);
      server.sweep.async_wait([&server](beast::error_code) { sweep(server); });
    }
    if (got.peer_port) c->client.port = got.peer_port;
    read_next(c);
  }
  arm_accept(server);
}

void arm_accept(HookServer& server) {
  if (server.connections >= server.limits.max_connections && !oldest_reading(server)) {
    server.accept_paused = true;  // the next closed connection resumes accepting
    return;
  }
  server.accept_waiting = true;
  server.acceptor.async_wait(tcp::acceptor::wait_read, [&server](beast::error_code ec) {
    server.accept_waiting = false;
    on_acceptable(server, ec);
  });
}

void run_hook_thread(HookServer& server) {
  for (;;) {
    try {
      server.ioc.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hook server: %s\n", e.what());
    }
    server.ioc.restart();
    // Accepting goes on from a wait, a retry or a closing connection; a handler of the accept
    // chain that threw left none of these, so the chain starts again here.
    if (!server.accept_waiting && !server.accept_paused) arm_accept(server);
  }
}

}  // namespace
}  // namespace hook_server

using namespace hook_server;

std::expected<std::uint16_t, std::string> start_hook_server_on(std::shared_ptr<SharedState> shared,
                                                               std::uint16_t port,
                                                               const ServerLimits& limits) {
  auto listener = platform::listen_loopback(port, kListenBacklog);
  if (!listener) return std::unexpected(listener.error());
  // Never destroyed: its threads serve until the process ends.
  auto* server = new HookServer;
  server->shared = std::move(shared);
  server->limits = limits;
  server->nonces.keep_ms = static_cast<std::uint64_t>(limits.nonce_keep.count());
  server->nonces.max = limits.max_nonces;
  // Each connection holds a descriptor: past the process's limit accepting would fail (and
  // back off) instead of making room.
  if (std::uint64_t descriptors = platform::raise_descriptor_limit(); descriptors > 2 * kOtherDescriptors) {
    std::uint64_t room = descriptors - kOtherDescriptors;
    if (room < static_cast<std::uint64_t>(server->limits.max_connections))
      server->limits.max_connections = static_cast<int>(room);
  }
  beast::error_code ec;
  server->acceptor.assign(tcp::v4(),
                          static_cast<tcp::acceptor::native_handle_type>(listener->native), ec);
  std::uint16_t bound = 0;
  if (!ec) bound = server->acceptor.local_endpoint(ec).port();
  if (ec) {
    std::string error = ec.message();
    server->acceptor.close(ec);
    delete server;
    return std::unexpected(error);
  }
  if (const char* dir = std::getenv("QUELLSTOW_CAPTURE_DIR")) {
    Capture& capture = server->capture;
    capture.dir = std::filesystem::path(dir);
    std::error_code fec;
    std::filesystem::create_directories(*capture.dir, fec);
    std::uint64_t count = 0;
    std::filesystem::directory_iterator it(*capture.dir, fec), end;
    for (; !fec && it != end; it.increment(fec)) ++count;
    capture.count = fec ? 0 : count;
  }
  arm_accept(*server);
  spawn_worker([server] { run_job_queue(server->parse, "hook server"); });
  spawn_worker([server] { run_hook_thread(*server); });
  return bound;
}

namespace {

// What the problem text says while the port is held.
std::string port_held_problem(std::uint16_t port, bool other_user, const std::string& error) {
  return other_user ? fmt::format("Port {} is held by another user's program. Quellstow listens once "
                                  "it is free, and then replaces its token.",
                                  port)
                    : fmt::format("Port {} is in use. Is Quellstow already running? ({})", port, error);
}

// Shows `next` in place of `shown` unless a newer problem took its place; returns the text
// that stands for this server's problem now.
std::string replace_problem(SharedState& shared, const std::string& shown, std::string next) {
  {
    std::lock_guard guard(shared.problem.lock);
    if (shared.problem.value != shown) return shown;  // a newer problem stays shown
    shared.problem.value = next;
  }
  broadcast_state(shared);
  return next;
}

}  // namespace

void start_hook_server(std::shared_ptr<SharedState> shared) {
  std::uint16_t port = copy_settings(*shared).port;
  auto started = start_hook_server_on(shared, port);
  if (started) return;
  // Another program may hold the port for a while only (an instance on its way out): said on
  // stderr and in the problem text, and tried again until it binds. A program of another user
  // there may have been sent the token (by an earlier release's hook line, while this program
  // was away): the token is replaced once the port is this program's. Whose program holds it is
  // asked at each failed try, as another user's may take the port after this user's let it go.
  bool other_user = platform::loopback_port_held_by_other_user(port);
  std::string problem = port_held_problem(port, other_user, started.error());
  std::fprintf(stderr, "quellstow: the hook server couldn't listen on port %u: %s%s; trying again every %lld s\n",
               static_cast<unsigned>(port), started.error().c_str(),
               other_user ? " (another user's program holds it)" : "",
               static_cast<long long>(kBindRetry.count()));
  {
    std::lock_guard guard(shared->problem.lock);
    shared->problem.value = problem;
  }
  spawn_worker(
      [shared, port, problem, other_user]() mutable {
        for (;;) {
          std::this_thread::sleep_for(kBindRetry);
          auto bound = start_hook_server_on(shared, port);
          if (bound) break;
          if (other_user || !platform::loopback_port_held_by_other_user(port)) continue;
          other_user = true;
          std::fprintf(stderr, "quellstow: the hook server couldn't listen on port %u: %s (another user's program holds it now)\n",
                       static_cast<unsigned>(port), bound.error().c_str());
          problem = replace_problem(*shared, problem, port_held_problem(port, true, bound.error()));
        }
        std::fprintf(stderr, "quellstow: the hook server listens on port %u now\n",
                     static_cast<unsigned>(port));
        std::optional<std::string> replaced;
        if (other_user) {
          replace_token(*shared);
          replaced = fmt::format(
              "Another user's program held port {}, so Quellstow replaced its token.", port);
          std::fprintf(stderr, "quellstow: another user's program held port %u: the token is replaced\n",
                       static_cast<unsigned>(port));
        }
        {
          std::lock_guard guard(shared->problem.lock);
          if (shared->problem.value != problem) return;  // a newer problem stays shown
          shared->problem.value = replaced;
        }
        broadcast_state(*shared);
      },
      "the hook server's second try");
}
