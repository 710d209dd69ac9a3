/*
 * Sends one HTTP request through libcurl per send call and collects the reply. init_curl_once does
 * the global setup, Easy owns the handle and header list until send returns, and Sink with collect
 * gathers the body up to the request's limit. The options keep the first address and its redirects
 * to http and https, drop redirects when a bearer token is sent, and take trust stores from the
 * usual environment variables. A transport error comes back as text with the token replaced;
 * reason_phrase and answered turn a status code into words.
 */
#include "companions/outbound.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <utility>

#include <curl/curl.h>

namespace outbound {
namespace {

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init must run before any handle is made and must not run on two threads at once;
  // call_once gives both.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The write callback's state: where the body goes, its limit, and a flag that tells the limit
// apart from any other write failure.
struct Sink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The limit is inclusive: with max 1000 and 900 bytes held, a 100-byte chunk fits and a 101-byte
  // chunk stops the transfer.
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

// `name` must be given in lower case; the line's prefix is compared case-insensitively and must be
// followed at once by ':', so "Content-Type: x" matches "content-type" but "Content-Typed: x"
// doesn't. The size test also keeps line[name.size()] in range.
bool is_header(const std::string& line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// Owns the easy handle and the header list of one request.
struct Easy {
  // curl_easy_init can give null, which send checks before using the handle; the destructor frees
  // the list and handle on every return from send, after the transfer has ended.
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
  void add_header(const std::string& line) {
    // When the append fails the old list is kept and that one line is not sent.
    if (curl_slist* grown = curl_slist_append(headers, line.c_str())) headers = grown;
  }
};

// A failure text never carries the token, whatever the library put into it.
std::string without_token(std::string text, const std::string& token) {
  // An empty token is skipped because it would be found at every position and never run out.
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "…");
  return text;
}

}  // namespace

std::expected<Reply, std::string> send(const Request& request) {
  init_curl_once();
  Easy easy;
  if (!easy.curl) return std::unexpected("couldn't start an HTTP client");
  CURL* curl = easy.curl;

  bool has_content_type = false;
  // The caller's lines go first, in their order; the type check only notes whether one of them
  // names Content-Type.
  for (const auto& line : request.headers) {
    if (is_header(line, "content-type")) has_content_type = true;
    easy.add_header(line);
  }
  if (!request.bearer_token.empty()) easy.add_header("Authorization: Bearer " + request.bearer_token);
  // No type of curl's own for a body (it would add a form type), and no 100-continue wait.
  if (request.body && !has_content_type) easy.add_header("Content-Type:");
  easy.add_header("Expect:");

  Reply reply;
  Sink sink{&reply.body, request.max_body};
  // Zeroed so that a buffer curl never wrote is seen as empty and the generic text for the code is
  // used instead; it must stay alive as long as the handle, which ends with send.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quellstow/" QS_VERSION);
  // One limit for the whole transfer, redirects included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // The first address itself must be http or https: a file: address fails before anything is read.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never carried on in the clear: its redirects stay on https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  // A token is meant for one host: a request that carries one never follows a redirect.
  bool follow = request.follow_redirects && request.bearer_token.empty();
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // curl refuses a reply whose announced size is over the limit; a body with no announced size is
  // stopped by collect instead, and both give the same message below.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // libcurl keeps its build-time trust store; the usual variable names another one.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  // Only set, non-empty variables replace the default store.
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

  // The method is compared case-sensitively: anything but these three exact words, "get" included,
  // is sent through CURLOPT_CUSTOMREQUEST.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }

  CURLcode rc = curl_easy_perform(curl);
  // A too-large body is checked before the code, since collect's refusal reaches curl as a plain
  // write error; both ways read the same.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected("the reply is too large");
  if (rc != CURLE_OK)
    return std::unexpected(without_token(error[0] ? std::string(error) : curl_easy_strerror(rc),
                                         request.bearer_token));
  // The status is that of the last response: 302 when a redirect was not followed.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  // The type string belongs to the handle, so it is copied before Easy frees the handle.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    reply.content_type = type;
  return reply;
}

std::string reason_phrase(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search of the table; unknown codes, 599 for one, give "".
  for (const auto& [code, reason] : kReasons)
    if (code == status) return reason;
  return "";
}

std::string answered(long status) {
  std::string reason = reason_phrase(status);
  return "it answered " + std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : reason);
}

}  // namespace outbound
