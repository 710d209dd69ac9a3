// The program's one HTTPS client: every request to the outside world (usage, pings, covers,
// updates) goes through send().
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace outbound {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;        // "Name: value" lines, sent as given
  std::optional<std::string> body;         // sent as is; the client adds no Content-Type of its own
  std::string bearer_token;                // not empty: "Authorization: Bearer …" and NO redirect is followed
  bool follow_redirects = true;            // only ever to http:/https: addresses, and only to
                                           // https: from a request that began on https
  std::size_t max_body = 1 << 20;          // a longer reply body fails: "the reply is too large"
  long timeout_ms = 10'000;                // in all
};

struct Reply {
  long status = 0;
  std::string content_type;                // "" when none
  std::string body;
};

// libcurl, a fresh easy handle per request, user agent "Quellstow/<version>", the system CA store
// (SSL_CERT_FILE when set), proxies from the usual environment variables. Error text for transport
// failures (couldn't connect, timed out, TLS...) — never containing the bearer token.
std::expected<Reply, std::string> send(const Request& request);

// The standard reason phrase of an HTTP status ("Not Found"), "" when unknown; for the "it answered {}" texts.
std::string reason_phrase(long status);

// "it answered 404 Not Found", or "it answered 599 <unknown status code>".
std::string answered(long status);

}  // namespace outbound
