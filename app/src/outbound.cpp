/*
 * Sends one HTTP request through libcurl. Each call builds a fresh easy handle and streams the
 * body into a Collect capped at max_body. It returns a Reply of status, content type and body, or
 * an error text.
 */
#include "outbound.h"

#include <curl/curl.h>

#include <mutex>

namespace outbound {

namespace {

struct Collect {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
};

// Returning 0 instead of the chunk size makes curl abort. With max 1000 and 900 bytes held, a
// 200-byte chunk (1100) is refused whole and too_large is set.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::size_t bytes = size * n;
  if (c->body.size() + bytes > c->max) {
    c->too_large = true;
    return 0;
  }
  c->body.append(data, bytes);
  return bytes;
}

}  // namespace

std::expected<Reply, std::string> send(const Request& request) {
  static std::once_flag once;
  // Runs once, however many threads call send.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("couldn't start the HTTP client");
  Collect collect{{}, request.max_body, false};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  std::string auth;
  if (!request.bearer_token.empty()) {
    auth = "Authorization: Bearer " + request.bearer_token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quellstow/" QS_VERSION);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed only when asked and no bearer token is set; otherwise a redirect comes
  // back as the reply itself.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION,
                   request.follow_redirects && request.bearer_token.empty() ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A non-empty SSL_CERT_FILE replaces curl's default CA bundle; the test HTTPS server has its
  // throwaway CA trusted this way.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  // curl doesn't copy POSTFIELDS; request.body stays alive through perform because request
  // outlives the call.
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collect);
  CURLcode rc = curl_easy_perform(curl);
  Reply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (char* type = nullptr; curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    reply.content_type = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The cap is checked before rc, so an oversize transfer reports its size rather than curl's
  // write error.
  if (collect.too_large) return std::unexpected("the reply is too large");
  if (rc != CURLE_OK) return std::unexpected(curl_easy_strerror(rc));
  reply.body = std::move(collect.body);
  return reply;
}

// Codes not listed give an empty phrase.
std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace outbound
