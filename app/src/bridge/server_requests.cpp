// Reading a request on the hook thread: the head's checks before the body, the bounds it
// reserves, the body (read here, parsed here or on the parse thread), the checks of a read
// body, and the hand-off to the routes in the order the session's heads came.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/hook_event.h"
#include "bridge/server_parts.h"
#include "common/sign.h"
#include "platform/self.h"
#include "state/config.h"
#include "state/state.h"

namespace hook_server {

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

namespace {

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
// The pages that parsed large bodies leave with the allocator go back to the system once no
// large body has come for this long: once after a burst, not after each body (a trim costs
// about as much as parsing a body of a few hundred KiB).
constexpr auto kGiveBackAfter = std::chrono::seconds(1);
// How long a request whose session isn't known yet holds up every later request (checked by
// the sweep, so up to 250 ms more): quellstow-run sends the start of its body right behind its
// head, so a longer wait is a body that is slow to come.
constexpr auto kHoldAllFor = std::chrono::milliseconds(500);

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

bool is_chunked_only(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return beast::iequals(beast::string_view(value.data(), value.size()), "chunked");
}

}  // namespace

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

unsigned oversize_status(Endpoint endpoint) { return endpoint == Endpoint::Decide ? 401 : 400; }

// Besides the head checks: a transfer coding other than chunked can't be read (the body would
// reach the handlers still encoded), nor can a body announced over its route's limit.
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

namespace {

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

// Hands a checked request on in its session's order: /hook and /decide requests run after the
// earlier ones of their session (activities are no session's and never wait). A /decide request
// whose head wasn't signed takes its place only now that its signature held: until a client
// has shown the token it holds up nobody, however long its body takes to come or be checked.
void hand_on(const ConnPtr& c, std::expected<Checked, unsigned> checked,
             std::shared_ptr<HeldRequest> held, bool aside) {
  HookServer& server = c->server;
  if (checked && c->endpoint == Endpoint::Decide && !c->arrival && !c->closed)
    c->arrival = take_arrival(server.arrivals);
  std::string session = session_of(checked);
  auto handle = [c, checked = std::move(checked), held = std::move(held), aside]() mutable {
    finish(c, std::move(checked), std::move(held), aside);
  };
  if (auto id = std::exchange(c->arrival, std::nullopt))
    return arrive(server.arrivals, *id, std::move(session), std::move(handle));
  handle();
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
  if (c->parser->get().body().size() <= kInlineBody) {
    auto checked = check_body(c->endpoint, c->parser->get(), c->settings);
    c->parser.reset();
    return hand_on(c, std::move(checked), std::move(held), false);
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
      hand_on(c, std::move(checked), std::move(held), true);
    });
  });
}

void body_read(const ConnPtr& c, beast::error_code ec) {
  if (ec == http::error::body_limit) return refuse_and_close(c, oversize_status(c->endpoint));
  if (ec) return refuse_and_close(c, 400);
  hand_over(c);
}

// While a body comes, its session is peeked from its first bytes: until then, later requests of
// every session wait for it (it may be theirs); after, only its own session's. A body that
// doesn't name its session in its first kSessionPeekBytes (Claude Code's name it first) holds
// up nobody from then on, nor one whose start is slow to come (see hold_all_until).
void peek_session(const ConnPtr& c) {
  if (!c->arrival || c->peeked) return;
  const std::string& body = c->parser->get().body();
  if (body.empty()) return;
  auto session = peek_session_id(body);
  c->peeked = session || body.size() >= kSessionPeekBytes;
  if (session) learn_session(c->server.arrivals, *c->arrival, std::move(*session));
  else if (c->peeked) stop_holding(c->server.arrivals, *c->arrival);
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
  // Requests that showed the token take their place in the order now; an unsigned /decide
  // request once its signature holds (hand_on).
  if (c->endpoint == Endpoint::Hook || signed_head) {
    c->arrival = take_arrival(server.arrivals);
    c->hold_all_until = SteadyClock::now() + kHoldAllFor;
    c->hold_all_extended = false;
  }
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

}  // namespace

bool holds_all_too_long(const Conn& c, SteadyClock::time_point now) {
  return c.arrival && !c.peeked && c.hold_all_until <= now;
}

void end_hold_on_all(const ConnPtr& c) {
  if (!holds_all_too_long(*c, SteadyClock::now())) return;
  // Bytes that came but aren't read yet: the hook thread is behind (a loaded machine), not the
  // client slow. They get one more period, so a session's own order isn't lost to the load.
  beast::error_code ec;
  if (!c->hold_all_extended && c->stream.socket().available(ec) > 0 && !ec) {
    c->hold_all_extended = true;
    c->hold_all_until = SteadyClock::now() + kHoldAllFor;
    return;
  }
  c->peeked = true;
  stop_holding(c->server.arrivals, *c->arrival);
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

}  // namespace hook_server
