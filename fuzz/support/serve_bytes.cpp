/*
 * Runs one connection's bytes through the server's request steps, one request per pass of the
 * loop. Each pass parses the head, which head_verdict may refuse; the endpoint then sets the body
 * limit, check_body checks the body and route runs the handler. A /decide request gets a callback
 * that pushes later replies into a shared sink. The reply route returns comes first, ahead of any
 * in the sink, and only the front one is written. The loop ends after a refusal, a reply without
 * keep-alive, a waiting request or the last byte.
 */
#include "support/serve_bytes.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "bridge/server_parts.h"
#include "state/state.h"

using namespace hook_server;

namespace {

// Beast's stream operator writes the status line, headers and body as they go on the wire.
std::string wire(const http::response<http::string_body>& res) {
  std::ostringstream os;
  os << res;
  return os.str();
}

}  // namespace

std::string serve_bytes(SharedState& shared, std::string_view bytes) {
  // Replies land here; a held request answered after the call has returned finds it closed.
  struct Sink {
    std::mutex lock;
    std::vector<HttpReply> replies;
    bool open = true;
  };
  // Shared ownership lets a held request's callback, which can outlive this call, still reach the
  // sink.
  auto sink = std::make_shared<Sink>();
  std::string out;
  Capture capture;
  // Taken once, so every request of the call is checked against the same settings.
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
    // No limit while the head is read: the limit depends on the endpoint, known only from the
    // parsed target.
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
        // A failing /decide gets no 500 here; its reply is left to its held callback.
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
  // Closed under the lock, so a callback that runs after the return adds nothing.
  std::lock_guard guard(sink->lock);
  sink->open = false;
  return out;
}
