#include "companions/ping.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "common/text.h"
#include "companions/outbound.h"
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
  std::string reason = outbound::reason_phrase(code);
  return std::to_string(code) + " " + (reason.empty() ? std::string("<unknown status code>") : reason);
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
