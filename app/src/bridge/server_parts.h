// The hook server's own parts, shared by its files: server.cpp (the connections and
// accepting), server_requests.cpp (reading a request: the head checks, the body, the hand-off in
// arrival order) and server_routes.cpp (what each endpoint does with a checked request). Every
// function here runs on the hook thread unless it says otherwise.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/arrivals.h"
#include "bridge/claude_process.h"
#include "bridge/lookups.h"
#include "bridge/nonces.h"
#include "bridge/server.h"
#include "common/json.h"
#include "state/requests.h"

namespace hook_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Parser = http::request_parser<http::string_body>;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;

enum class Endpoint { Hook, Activity, Decide };

// Capture of /hook bodies into a folder; touched by the hook thread only.
struct Capture {
  std::optional<std::filesystem::path> dir;
  std::uint64_t count = 0;
};

struct Conn;
using SteadyClock = std::chrono::steady_clock;
using ConnList = std::list<std::weak_ptr<Conn>>;

struct HookServer {
  std::shared_ptr<SharedState> shared;
  ServerLimits limits;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  asio::steady_timer sweep{ioc};
  bool sweeping = false;
  // Armed from the first large body of a burst until the burst has been over kGiveBackAfter.
  asio::steady_timer give_back{ioc};
  bool giving_back = false;
  SteadyClock::time_point last_large{};
  // Hook thread only:
  int connections = 0;
  bool accept_paused = false;
  bool accept_waiting = false;  // a wait for connections, or a retry after a failed accept, is due
  int held = 0;                       // /decide requests past their head
  std::uint64_t buffered = 0;         // body bytes reserved by open /hook and /activity requests
  std::uint64_t unverified = 0;       // body bytes reserved by open /decide requests
  ConnList reading;  // connections reading a request, oldest first
  ConnList open;     // every open connection
  std::minstd_rand read_limits{std::random_device{}()};
  Capture capture;
  NonceMemory nonces;  // of signed /decide requests

  // The parse thread's queue.
  JobQueue parse;
  // Each session's /hook and /decide requests are handled in the order their heads came
  // (/decide requests whose head isn't signed: once their signature holds), whatever their
  // bodies take.
  Arrivals arrivals;
};

// What a request is checked against: the settings copied once, when its head is read.
struct Copied {
  std::string token;
  std::uint16_t port = 0;
};

// One accepted connection; touched only on the hook thread.
struct Conn {
  HookServer& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  // The client's port, and for each /hook request the processes its line handed over.
  HookClient client;
  bool keep_alive = false;
  unsigned version = 11;  // of the request being answered
  Endpoint endpoint = Endpoint::Hook;
  Copied settings;
  bool closed = false;
  // When the request being read, or the reply being written, is given up on.
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool watching = false;
  unsigned watch_round = 0;
  // What this connection's request holds of the server's bounds, given back with its reply.
  std::uint64_t reserved = 0;
  std::uint64_t* reserved_from = nullptr;
  bool counts_as_held = false;
  bool nonce_taken = false;  // the request's signed head took its nonce
  std::optional<std::uint64_t> arrival;  // the request's place among the arrivals, until it is checked
  bool peeked = false;                   // its session was looked for as far as it can be
  // Until then, unless its session is peeked sooner, it holds up every later request.
  SteadyClock::time_point hold_all_until = SteadyClock::time_point::max();
  bool hold_all_extended = false;  // its start had come unread at hold_all_until: once more
  std::optional<ConnList::iterator> reading_at;
  std::optional<ConnList::iterator> open_at;

  Conn(HookServer& s, tcp::socket socket) : server(s), stream(std::move(socket)) {}
  ~Conn();
};
using ConnPtr = std::shared_ptr<Conn>;

struct Checked {
  json::Value body;
  std::string nonce;
};

// ---- The request's checks and reading (server_requests.cpp) ------------------------------

Copied copy_settings(SharedState& shared);
std::string_view view_of(beast::string_view v);
std::optional<Endpoint> endpoint_of(std::string_view target);
std::uint64_t body_limit_of(Endpoint endpoint);
// A body over the limit can't be whole: on /decide its signature can't verify, elsewhere it
// can't be one JSON value.
unsigned oversize_status(Endpoint endpoint);
// The verdict on a request whose head has been read: 0 to read its body, else the status of
// the refusal.
unsigned head_verdict(const Parser& parser, const Copied& settings);
// The checks of a request whose head passed and whose body has been read: a /decide request's
// nonce and signature, then one JSON value. The refusal's status when one fails.
std::expected<Checked, unsigned> check_body(Endpoint endpoint, const Request& req,
                                            const Copied& settings);
// Starts reading the connection's next request.
void read_next(const ConnPtr& c);
// Whether the request's body is past its hold_all_until at `now` with its session not peeked:
// then end_hold_on_all lets the requests behind it go (the sweep looks).
bool holds_all_too_long(const Conn& c, SteadyClock::time_point now);
void end_hold_on_all(const ConnPtr& c);

// ---- The routes (server_routes.cpp) --------------------------------------------------------

// Runs the handler of a checked request. The reply to send now, or none when /decide's `held`
// answers it (at once or later). A handler that throws leaves the reply to the caller (500).
std::optional<HttpReply> route(SharedState& shared, Capture& capture, Endpoint endpoint,
                               Checked& checked, std::shared_ptr<HeldRequest> held,
                               const HookClient& client);
// The client of a held request went away: its ask goes, and the island hears of it.
void release_gone(SharedState& shared);

// ---- The connections (server.cpp) ----------------------------------------------------------

// The reply as it goes on the wire: the request's HTTP version, Content-Length on every reply
// but 204, and the Connection header that version needs.
http::response<http::string_body> make_response(HttpReply reply, unsigned version, bool keep_alive);
void stop_reading(const ConnPtr& c);
void close_conn(const ConnPtr& c);
void write_reply(const ConnPtr& c, HttpReply reply);
void refuse_and_close(const ConnPtr& c, unsigned status);
// Watches a connection whose request waits for its answer, to learn when the client leaves.
void watch(const ConnPtr& c, std::weak_ptr<HeldRequest> held);
// A handle that answers the connection's request from any thread: the reply is written on the
// hook thread, at once when the answer comes from it.
std::shared_ptr<HeldRequest> reply_handle(const ConnPtr& c);

}  // namespace hook_server
