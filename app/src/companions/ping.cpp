#include "companions/ping.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "common/text.h"
#include "core/state.h"

namespace {

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool has_white_space(std::string_view text) { return has_unicode_space(text); }

bool is_valid_ping_url(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() < 9) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  return !has_white_space(text);
}

std::string http_status_text(long code) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
      {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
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
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, reason] : kReasons)
    if (c == code) return std::to_string(code) + " " + reason;
  return std::to_string(code) + " <unknown status code>";
}

std::expected<void, std::string> send_ping(const std::string& address, const std::string& text) {
  if (address.empty() || !is_valid_ping_url(address))
    return std::unexpected("Set an https:// address first");
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("couldn't start an HTTP client");
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // No content type of its own (curl would add a form type) and no 100-continue wait.
  for (const char* h : {"Title: Quellstow", "Tags: ear", "Content-Type:", "Expect:"})
    headers = curl_slist_append(headers, h);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quellstow/" QS_VERSION);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The address is the user's, but a redirect must not lead anywhere but the web.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : curl_easy_strerror(rc));
  if (status < 200 || status > 299) return std::unexpected("it answered " + http_status_text(status));
  return {};
}

std::expected<void, std::string> ping_test(SharedState& shared) {
  std::string address;
  {
    std::lock_guard guard(shared.config.lock);
    address = shared.config.value.ping_url;
  }
  auto sent = send_ping(address, "Quellstow test: pings will look like this.");
  if (!sent) return sent;
  {
    std::lock_guard guard(shared.ping_problem.lock);
    shared.ping_problem.value.reset();
  }
  broadcast_state(shared);
  return {};
}
