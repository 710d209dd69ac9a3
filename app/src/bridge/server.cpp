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
#include "bridge/arrivals.h"
#include "bridge/nonces.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bridge/activities.h"
#include "bridge/asks.h"
#include "bridge/claude_process.h"
#include "bridge/hook_event.h"
#include "bridge/lookups.h"
#include "bridge/sessions.h"
#include "common/sign.h"
#include "platform/self.h"
#include "platform/sockets.h"
#include "state/config.h"
#include "state/state.h"
#include "bridge/terminal.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// The most body each route reads. Claude Code's events carry whole files (a Write's content,
// an Edit's original file in its tool response), so /hook keeps a generous limit. A wrapped
// command's line can't exceed what the system passes to a program. A permission request holds
// one tool call the model wrote, far below its limit; its body can't be authenticated before
// it is read, so its limit also bounds what a client without the token makes the server read.
constexpr std::uint64_t kMaxHookBody = 32u << 20;
constexpr std::uint64_t kMaxActivityBody = 4u << 20;
constexpr std::uint64_t kMaxDecideBody = 8u << 20;
// What a parsed body may cost: at most one value (a scalar, an array or an object) for every 8
// bytes of its route's largest body. Claude Code's payloads take 25 to 45 bytes a value, and
// the densest it can send (a diff of a file of one-character lines) about 10; `[{},{},…]`, 3
// bytes a value, would cost some sixty times its size once parsed, and is refused.
constexpr std::uint64_t kBodyBytesPerValue = 8;
// Bodies up to this size are parsed on the hook thread (well under a millisecond); larger
// ones on the parse thread, so that a large body never holds up the requests behind it.
constexpr std::size_t kInlineBody = 64 * 1024;
constexpr auto kWriteLimit = std::chrono::seconds(10);
// How often the time limits are checked while connections are open: a limit may be passed by
// up to this much. One timer for all connections spares each request arming and cancelling
// its own.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// The pages that parsed large bodies leave with the allocator go back to the system once no
// large body has come for this long: once after a burst, not after each body (a trim costs
// about as much as parsing a body of a few hundred KiB).
constexpr auto kGiveBackAfter = std::chrono::seconds(1);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxStrayBytes = 64 * 1024;
constexpr std::uint64_t kWindowRetryMs = 60'000;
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
  // (/decide requests whose head isn't signed: their bodies), whatever their bodies take.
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
  std::optional<ConnList::iterator> reading_at;
  std::optional<ConnList::iterator> open_at;

  Conn(HookServer& s, tcp::socket socket) : server(s), stream(std::move(socket)) {}
  ~Conn();
};
using ConnPtr = std::shared_ptr<Conn>;

Copied copy_settings(SharedState& shared) {
  std::lock_guard guard(shared.config.lock);
  return Copied{shared.config.value.token, shared.config.value.port};
}

std::string_view view_of(beast::string_view v) { return {v.data(), v.size()}; }

// The first occurrence of a header, if any.
template <class Fields>
std::optional<std::string_view> first_header(const Fields& fields, std::string_view name) {
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return view_of(it->value());
}

std::optional<Endpoint> endpoint_of(std::string_view target) {
  if (target == "/hook") return Endpoint::Hook;
  if (target == "/activity") return Endpoint::Activity;
  if (target == "/decide") return Endpoint::Decide;
  return std::nullopt;
}

std::uint64_t body_limit_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Hook: return kMaxHookBody;
    case Endpoint::Activity: return kMaxActivityBody;
    case Endpoint::Decide: return kMaxDecideBody;
  }
  return kMaxHookBody;
}

// "application/json" alone or followed by parameters ("; charset=utf-8"), in this case.
bool is_json_type(std::string_view type) {
  constexpr std::string_view kJson = "application/json";
  if (!type.starts_with(kJson)) return false;
  std::string_view rest = type.substr(kJson.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.empty() || rest.front() == ';';
}

// The checks that need only the head: method and target, Host, token, content type.
// 0 when they pass, else the status of the refusal.
unsigned check_head(const http::request_header<>& req, const Copied& settings) {
  auto endpoint = endpoint_of(view_of(req.target()));
  if (req.method() != http::verb::post || !endpoint) return 404;
  if (req.count(http::field::host) > 1) return 400;  // which one names the server is unclear
  auto host = first_header(req, "Host");
  if (!host || !host->starts_with("127.0.0.1:") ||
      host->substr(10) != fmt::format_int(settings.port).str())
    return 403;
  if (*endpoint != Endpoint::Decide) {
    auto token = first_header(req, "X-Quellstow-Token");
    if (!token || settings.token.empty() || !same_secret(*token, settings.token)) return 401;
  }
  auto type = first_header(req, "Content-Type");
  if (!type || !is_json_type(*type)) return 415;
  return 0;
}

// A /decide head whose own signature verifies (kHeadLabel: the nonce and the announced length,
// keyed by the token): its client holds the token, though its body is still to be checked.
template <class Fields>
bool has_signed_head(const Fields& req, boost::optional<std::uint64_t> length, const Copied& settings) {
  auto nonce = first_header(req, "X-Quellstow-Nonce");
  auto mac = first_header(req, kHeadMacHeader);
  if (!length || !nonce || nonce->size() < 16 || !mac) return false;
  return verify_mac(settings.token, kHeadLabel, *nonce, fmt::format_int(*length).str(), *mac);
}

// A body over the limit can't be whole: on /decide its signature can't verify, elsewhere it
// can't be one JSON value.
unsigned oversize_status(Endpoint endpoint) { return endpoint == Endpoint::Decide ? 401 : 400; }

bool is_chunked_only(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return beast::iequals(beast::string_view(value.data(), value.size()), "chunked");
}

// The verdict on a request whose head has been read: 0 to read its body, else the status of
// the refusal. Besides the head checks: a transfer coding other than chunked can't be read
// (the body would reach the handlers still encoded), nor can a body announced over its
// route's limit.
template <class Parser>
unsigned head_verdict(const Parser& parser, const Copied& settings) {
  const auto& req = parser.get();
  if (unsigned status = check_head(req, settings)) return status;
  auto codings = req.equal_range(http::field::transfer_encoding);
  for (auto it = codings.first; it != codings.second; ++it)
    if (!is_chunked_only(view_of(it->value()))) return 400;
  Endpoint endpoint = *endpoint_of(view_of(req.target()));
  auto length = parser.content_length();
  if (length && *length > body_limit_of(endpoint)) return oversize_status(endpoint);
  return 0;
}

std::string wire(const http::response<http::string_body>& res) {
  std::ostringstream os;
  os << res;
  return os.str();
}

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

struct Checked {
  json::Value body;
  std::string nonce;
};

// The checks of a request whose head passed and whose body has been read: a /decide request's
// nonce and signature, then one JSON value. The refusal's status when one fails.
std::expected<Checked, unsigned> check_body(Endpoint endpoint, const Request& req,
                                            const Copied& settings) {
  Checked out;
  if (endpoint == Endpoint::Decide) {
    auto nonce = first_header(req, "X-Quellstow-Nonce");
    auto mac = first_header(req, "X-Quellstow-Mac");
    if (!nonce || nonce->size() < 16 || !mac ||
        !verify_mac(settings.token, kRequestLabel, *nonce, req.body(), *mac))
      return std::unexpected(401u);
    out.nonce = std::string(*nonce);
  }
  auto body = json::read(req.body(), {.max_values = body_limit_of(endpoint) / kBodyBytesPerValue});
  if (!body) return std::unexpected(400u);
  out.body = std::move(*body);
  return out;
}

// ---- Handling, on the hook thread -------------------------------------------------------

// Before the event is handled, for a session the model would hold: its terminal window is
// looked up (a new entry, SessionStart, a failed lookup 60 s old), its client traced while it
// still waits for this reply, or its recorded window checked; both off the hook thread, and
// the reply never waits for them.
void look_for_window(SharedState& shared, const HookEvent& event, const HookClient& client) {
  if (!event.session_id || !event.ids_fit || (!client.port && client.handed.empty()) ||
      event.kind == HookEventKind::SessionEnd)
    return;
  const std::string session(*event.session_id);
  std::uint64_t now = now_ms();
  std::optional<WindowEntry> entry;
  {
    std::lock_guard guard(shared.windows.lock);
    auto it = shared.windows.value.find(session);
    if (it != shared.windows.value.end()) entry = it->second;
  }
  bool look = event.kind == HookEventKind::SessionStart || !entry;
  if (!look && !entry->found) {
    std::uint64_t age = now > entry->checkedMs ? now - entry->checkedMs : 0;
    look = age >= kWindowRetryMs;
  }
  if (look) (void)find_session_window_later(shared, event, client, now);
  else if (entry->found) (void)check_session_window_later(shared, session, *entry);
}

void capture_payload(Capture& capture, const json::Value& body) {
  ++capture.count;
  std::string event = "Unknown";
  if (const std::string* name = json::text_field(body, "hook_event_name");
      name && !name->empty() &&
      std::all_of(name->begin(), name->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }))
    event = *name;
  auto path = *capture.dir / fmt::format("{:02}-{}.json", capture.count, event);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::write_pretty(body) << '\n';
}

// Runs the handler of a checked request. The reply to send now, or none when /decide's `held`
// answers it (at once or later). A handler that throws leaves the reply to the caller (500).
std::optional<HttpReply> route(SharedState& shared, Capture& capture, Endpoint endpoint,
                               Checked& checked, std::shared_ptr<HeldRequest> held,
                               const HookClient& client) {
  switch (endpoint) {
    case Endpoint::Hook: {
      if (capture.dir) capture_payload(capture, checked.body);
      const HookEvent event = decode_hook_event(checked.body);
      look_for_window(shared, event, client);
      handle_hook_event(shared, event);
      // The session knows its Claude Code process from the line's own word, whatever the line
      // does once answered.
      if (event.kind != HookEventKind::SessionEnd) record_handed_process_later(shared, event, client);
      return HttpReply{};
    }
    case Endpoint::Activity:
      handle_activity(shared, checked.body);
      return HttpReply{};
    case Endpoint::Decide: {
      const HookEvent event = decode_hook_event(checked.body);
      handle_hook_event(shared, event);
      std::weak_ptr<HeldRequest> ask = held;
      hold_ask(shared, std::move(held), std::move(checked.nonce), event);
      // A Bash ask that the user allows in the terminal goes once the command starts.
      if (client.port && event.tool_name == "Bash") watch_ask_later(shared, ask, *client.port);
      return std::nullopt;
    }
  }
  return HttpReply{};
}

// The client of a held request went away: its ask goes, and the island hears of it.
void release_gone(SharedState& shared) {
  std::vector<std::string> sessions;
  {
    std::lock_guard guard(shared.asks.lock);
    sessions = drop_gone_asks(shared.asks.value);
  }
  if (sessions.empty()) return;
  emit_asks(shared);
  // Claude Code no longer waits for this answer (it ended, or the user answered in the
  // terminal): the session needs the user no more unless another ask of it is held.
  settle_needs_you(shared, sessions);
}

// ---- The parse thread -------------------------------------------------------------------

// ---- I/O, on the hook thread ------------------------------------------------------------

void arm_accept(HookServer& server);
void read_next(const ConnPtr& c);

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

// A signed /decide request is taken once: 0 when its nonce is new (taken when `take`), else
// the refusal's status. Hook thread only.
unsigned take_request_nonce(HookServer& server, std::string_view nonce, bool take) {
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
  if (!take) return nonce_seen(server.nonces, nonce, now) ? 401 : 0;
  switch (take_nonce(server.nonces, nonce, now)) {
    case NonceTake::Taken: return 0;
    case NonceTake::Seen: return 401;
    case NonceTake::Full: return 503;
  }
  return 503;
}

// Handles a request whose body passed its checks, or refuses it; on the hook thread.
void respond(const ConnPtr& c, std::expected<Checked, unsigned>& checked,
             std::shared_ptr<HeldRequest> held) {
  HookServer& server = c->server;
  if (c->closed) return;  // a /decide client that left: its handle was marked gone
  if (checked && c->endpoint == Endpoint::Decide && !c->nonce_taken)
    if (unsigned status = take_request_nonce(server, checked->nonce, true))
      checked = std::unexpected(status);
  if (!checked) {
    if (held) answer_request(*held, HttpReply{checked.error(), {}, {}});
    else write_reply(c, HttpReply{checked.error(), {}, {}});
    return;
  }
  std::optional<HttpReply> reply;
  try {
    reply = route(*server.shared, server.capture, c->endpoint, *checked, std::move(held), c->client);
  } catch (const std::exception& e) {
    // A /decide request is answered through its handle, which sends 500 when dropped.
    std::fprintf(stderr, "hook server: a request failed: %s\n", e.what());
    if (c->endpoint != Endpoint::Decide) reply = HttpReply{500, {}, {}};
  }
  if (reply) write_reply(c, std::move(*reply));
}

// Once no large body has come for kGiveBackAfter, the parse thread gives the freed pages back
// (after the frees queued before it). Hook thread.
void arm_give_back(HookServer& server, SteadyClock::time_point at) {
  server.giving_back = true;
  server.give_back.expires_at(at);
  server.give_back.async_wait([&server](beast::error_code) {
    const auto due = server.last_large + kGiveBackAfter;
    if (SteadyClock::now() < due) return arm_give_back(server, due);
    server.giving_back = false;
    push_job(server.parse, [] { platform::give_back_freed_memory(); });
  });
}
void give_back_later(HookServer& server) {
  server.last_large = SteadyClock::now();
  if (!server.giving_back) arm_give_back(server, server.last_large + kGiveBackAfter);
}

// respond, then a body parsed on the parse thread (`aside`) goes back there to be freed, which
// takes about as long as parsing it; the freed pages go back to the system after the burst.
void finish(const ConnPtr& c, std::expected<Checked, unsigned> checked,
            std::shared_ptr<HeldRequest> held, bool aside) {
  respond(c, checked, std::move(held));
  if (!aside) return;
  if (checked) push_job(c->server.parse, [body = std::move(checked->body)]() mutable { body = json::Value(); });
  give_back_later(c->server);
}

// The session a checked body names; "" for none (or a body refused).
std::string session_of(const std::expected<Checked, unsigned>& checked) {
  const std::string* session = checked ? json::text_field(checked->body, "session_id") : nullptr;
  return session ? *session : std::string();
}

void hand_over(const ConnPtr& c) {
  stop_reading(c);
  c->deadline = SteadyClock::time_point::max();
  c->keep_alive = c->parser->get().keep_alive();
  // Only a request that carries the token gets this far on /hook.
  auto handed = c->endpoint == Endpoint::Hook ? first_header(c->parser->get(), kProcessesHeader)
                                              : std::nullopt;
  c->client.handed = handed ? parse_handed_processes(*handed) : std::vector<platform::ProcessStat>{};
  HookServer& server = c->server;
  std::shared_ptr<HeldRequest> held;
  if (c->endpoint == Endpoint::Decide) {
    // Answered from any thread: the reply is written on the hook thread, at once when the
    // answer comes from it.
    held = reply_handle(c);
    watch(c, held);
  }
  // Events name their session; activities are no session's and never wait.
  if (c->endpoint != Endpoint::Activity && !c->arrival) c->arrival = take_arrival(server.arrivals);
  if (c->parser->get().body().size() <= kInlineBody) {
    auto checked = check_body(c->endpoint, c->parser->get(), c->settings);
    c->parser.reset();
    std::string session = session_of(checked);
    auto handle = [c, checked = std::move(checked), held = std::move(held)]() mutable {
      finish(c, std::move(checked), std::move(held), false);
    };
    if (auto id = std::exchange(c->arrival, std::nullopt))
      return arrive(server.arrivals, *id, std::move(session), std::move(handle));
    return handle();
  }
  auto req = std::make_shared<Request>(c->parser->release());
  c->parser.reset();
  push_job(server.parse, [c, endpoint = c->endpoint, settings = c->settings, req = std::move(req),
                          held = std::move(held)]() mutable {
    std::expected<Checked, unsigned> checked = std::unexpected(500u);
    try {
      checked = check_body(endpoint, *req, settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hook server: a request failed: %s\n", e.what());
    }
    req.reset();  // what a refused parse had built goes back with the burst's (finish)
    // The connection goes back whole to the hook thread, and ends there.
    HookServer& owner = c->server;
    asio::post(owner.ioc, [c = std::move(c), checked = std::move(checked), held = std::move(held)]() mutable {
      std::string session = session_of(checked);
      auto handle = [c, checked = std::move(checked), held = std::move(held)]() mutable {
        finish(c, std::move(checked), std::move(held), true);
      };
      if (auto id = std::exchange(c->arrival, std::nullopt))
        return arrive(c->server.arrivals, *id, std::move(session), std::move(handle));
      handle();
    });
  });
}

void body_read(const ConnPtr& c, beast::error_code ec) {
  if (ec == http::error::body_limit) return refuse_and_close(c, oversize_status(c->endpoint));
  if (ec) return refuse_and_close(c, 400);
  hand_over(c);
}

// While a body comes, its session is peeked from its first bytes: until then, later requests of
// every session wait for it (it may be theirs); after, only its own session's.
void peek_session(const ConnPtr& c) {
  if (!c->arrival || c->peeked) return;
  const std::string& body = c->parser->get().body();
  if (body.empty()) return;
  auto session = peek_session_id(body);
  c->peeked = session || body.size() >= kSessionPeekBytes;
  if (session) learn_session(c->server.arrivals, *c->arrival, std::move(*session));
}

void read_body(const ConnPtr& c) {
  // A body that came with the head is parsed from the buffer at once, without a trip through
  // the reader.
  beast::error_code ec;
  while (!c->parser->is_done() && c->buffer.size() > 0) {
    std::size_t used = c->parser->put(c->buffer.data(), ec);
    c->buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) break;
    } else if (ec) {
      return body_read(c, ec);
    }
  }
  peek_session(c);
  if (c->parser->is_done()) return body_read(c, ec);
  http::async_read_some(c->stream, c->buffer, *c->parser, [c](beast::error_code rec, std::size_t) {
    if (rec) return body_read(c, rec);
    read_body(c);
  });
}

void on_head(const ConnPtr& c, beast::error_code ec) {
  if (ec) return close_conn(c);  // closed, timed out, or not HTTP
  auto& req = c->parser->get();
  c->version = req.version();
  c->settings = copy_settings(*c->server.shared);
  if (unsigned status = head_verdict(*c->parser, c->settings)) return refuse_and_close(c, status);
  c->endpoint = *endpoint_of(view_of(req.target()));
  HookServer& server = c->server;
  auto length = c->parser->content_length();
  // A /decide head signed with the token counts as a token-bearing request; any other /decide
  // request takes a held slot and unverified room, which clients without the token can fill.
  // A nonce taken before is refused at the head; a signed head's own is taken now, any other
  // once its body's signature holds.
  const bool signed_head = c->endpoint == Endpoint::Decide && has_signed_head(req, length, c->settings);
  c->nonce_taken = false;
  if (auto nonce = first_header(req, "X-Quellstow-Nonce"); nonce && c->endpoint == Endpoint::Decide) {
    if (unsigned status = take_request_nonce(server, *nonce, signed_head)) return refuse_and_close(c, status);
    c->nonce_taken = signed_head;
  }
  const bool decide = c->endpoint == Endpoint::Decide && !signed_head;
  if (decide) {
    if (server.held >= server.limits.max_held) return refuse_and_close(c, 503);
    ++server.held;
    c->counts_as_held = true;
  }
  // Token-bearing requests and unsigned /decide requests draw on budgets of their own: bodies
  // that nobody has authenticated yet never take the room of those that carry the token.
  const std::uint64_t limit = body_limit_of(c->endpoint);
  std::uint64_t& budget = decide ? server.unverified : server.buffered;
  const std::uint64_t room = decide ? server.limits.max_unverified : server.limits.max_buffered;
  std::uint64_t body_bytes = length ? *length : c->parser->chunked() ? limit : 0;
  if (body_bytes > room - std::min(budget, room)) return refuse_and_close(c, 503);
  budget += body_bytes;
  c->reserved = body_bytes;
  c->reserved_from = &budget;
  c->parser->body_limit(limit);
  c->peeked = false;
  if (c->endpoint == Endpoint::Hook || signed_head) c->arrival = take_arrival(server.arrivals);
  // The interim 100 Continue goes out only now that the head has passed its checks.
  if (beast::iequals(req[http::field::expect], "100-continue") && !c->parser->is_done()) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(c->stream, *interim, [c, interim](beast::error_code wec, std::size_t) {
      if (wec) return close_conn(c);
      read_body(c);
    });
    return;
  }
  read_body(c);
}

void read_next(const ConnPtr& c) {
  stop_reading(c);
  c->server.reading.push_back(c);
  c->reading_at = std::prev(c->server.reading.end());
  c->parser.emplace();
  c->parser->header_limit(kHeaderLimit);
  c->parser->body_limit(boost::none);  // the limit is applied once the head has passed
  const ServerLimits& limits = c->server.limits;
  std::uniform_int_distribution<long> spread(limits.least_read_time.count(),
                                             std::max(limits.least_read_time, limits.read_time).count());
  c->deadline = SteadyClock::now() + std::chrono::milliseconds(spread(c->server.read_limits));
  http::async_read_header(c->stream, c->buffer, *c->parser,
                          [c](beast::error_code ec, std::size_t) { on_head(c, ec); });
}

// Ends the reads and writes that are past their time limit: their handlers see the
// cancellation and refuse or close. Runs while connections are open.
void sweep(HookServer& server) {
  server.sweeping = false;
  if (server.open.empty()) return;
  const auto now = SteadyClock::now();
  for (auto it = server.open.begin(); it != server.open.end(); ++it) {
    auto c = it->lock();
    if (!c || c->deadline > now) continue;
    c->deadline = SteadyClock::time_point::max();
    beast::error_code ec;
    c->stream.socket().cancel(ec);
  }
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

void start_hook_server(std::shared_ptr<SharedState> shared) {
  std::uint16_t port = copy_settings(*shared).port;
  auto started = start_hook_server_on(shared, port);
  if (started) return;
  // Another program may hold the port for a while only (an instance on its way out): said on
  // stderr and in the problem text, and tried again until it binds. A program of another user
  // there may have been sent the token (by an earlier release's hook line, while this program
  // was away): the token is replaced once the port is this program's.
  const bool other_user = platform::loopback_port_held_by_other_user(port);
  std::string problem =
      other_user ? fmt::format("Port {} is held by another user's program. Quellstow listens once "
                               "it is free, and then replaces its token.",
                               port)
                 : fmt::format("Port {} is in use. Is Quellstow already running? ({})", port,
                               started.error());
  std::fprintf(stderr, "quellstow: the hook server couldn't listen on port %u: %s%s; trying again every %lld s\n",
               static_cast<unsigned>(port), started.error().c_str(),
               other_user ? " (another user's program holds it)" : "",
               static_cast<long long>(kBindRetry.count()));
  {
    std::lock_guard guard(shared->problem.lock);
    shared->problem.value = problem;
  }
  spawn_worker(
      [shared, port, problem, other_user] {
        do std::this_thread::sleep_for(kBindRetry);
        while (!start_hook_server_on(shared, port));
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

std::string serve_bytes(SharedState& shared, std::string_view bytes) {
  // Replies land here; a held request answered after the call has returned finds it closed.
  struct Sink {
    std::mutex lock;
    std::vector<HttpReply> replies;
    bool open = true;
  };
  auto sink = std::make_shared<Sink>();
  std::string out;
  Capture capture;
  const Copied settings = copy_settings(shared);
  // Feeds the parser until `done` holds; false when the bytes ran out or the parser failed.
  auto feed = [&](auto& parser, beast::error_code& ec, auto done) {
    while (!done() && !bytes.empty()) {
      std::size_t used = parser.put(asio::const_buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) return false;  // the rest can't complete a piece: the client would wait
      } else if (ec) {
        return false;
      }
    }
    return done();
  };
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    if (!feed(parser, ec, [&] { return parser.is_header_done(); })) break;  // closed unanswered
    const unsigned version = parser.get().version();
    if (unsigned status = head_verdict(parser, settings)) {
      out += wire(make_response(HttpReply{status, {}, {}}, version, false));
      break;
    }
    const Endpoint endpoint = *endpoint_of(view_of(parser.get().target()));
    parser.body_limit(body_limit_of(endpoint));
    if (!feed(parser, ec, [&] { return parser.is_done(); })) {
      if (ec == http::error::body_limit)
        out += wire(make_response(HttpReply{oversize_status(endpoint), {}, {}}, version, false));
      else if (ec)
        out += wire(make_response(HttpReply{400, {}, {}}, version, false));
      break;
    }
    Request req = parser.release();
    const bool keep_alive = req.keep_alive();
    auto checked = check_body(endpoint, req, settings);
    std::optional<HttpReply> now;
    if (!checked) {
      now = HttpReply{checked.error(), {}, {}};
    } else {
      std::shared_ptr<HeldRequest> held;
      if (endpoint == Endpoint::Decide)
        held = std::make_shared<HeldRequest>([sink](HttpReply reply) {
          std::lock_guard guard(sink->lock);
          if (sink->open) sink->replies.push_back(std::move(reply));
        });
      try {
        now = route(shared, capture, endpoint, *checked, std::move(held), HookClient{});
      } catch (const std::exception&) {  // as on the hook thread
        if (endpoint != Endpoint::Decide) now = HttpReply{500, {}, {}};
      }
    }
    std::vector<HttpReply> replies;
    {
      std::lock_guard guard(sink->lock);
      replies.swap(sink->replies);
    }
    if (now) replies.insert(replies.begin(), std::move(*now));
    if (replies.empty()) break;  // held: the connection waits
    out += wire(make_response(std::move(replies.front()), version, keep_alive));
    if (!keep_alive) break;
  }
  std::lock_guard guard(sink->lock);
  sink->open = false;
  return out;
}
