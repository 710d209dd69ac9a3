/*
 * Checks ping addresses and sends pings as plain-text POSTs through outbound::send. run_ping_loop
 * calls ping_pass every five seconds with the set of session ids already pinged, so each session
 * gets one ping per stretch of needing the user. Each pass copies config, sessions and asks under
 * one lock at a time, and sends with no lock held. It then records the outcome in ping_problem and
 * broadcasts the UI state.
 */
#include "ping.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "decide.h"
#include "outbound.h"
#include "sessions.h"
#include "state.h"
#include "text.h"

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as U+FFFD, one byte long.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other lead
  // is invalid. For 0xC3 0xA9, len is 2 and c becomes (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    // On a bad continuation byte only the lead byte is skipped, so the next call starts at the
    // byte that failed.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_white_space(next_code_point(text, i))) return true;
  return false;
}

bool is_valid_ping_url(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() < 9) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  return !has_white_space(text);
}

std::expected<void, std::string> send_ping(const std::string& address, const std::string& text) {
  if (address.empty() || !is_valid_ping_url(address))
    return std::unexpected("Set an https:// address first");
  outbound::Request request;
  request.method = "POST";
  request.url = address;
  request.headers = {"Title: Quellstow", "Tags: ear"};
  request.body = text;  // plain text, sent with no content type
  auto reply = outbound::send(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(outbound::answered(reply->status));
  return {};
}

// The address is copied under the config lock, which is dropped before the network call. Only
// success clears ping_problem and broadcasts; a failure is returned and leaves the shown problem
// as it was.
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
  (void)emit_state(shared.app, build_ui_state(shared));
  return {};
}

// Privacy hides names and questions. Otherwise the session's first AskUserQuestion ask decides:
// its first question's text, passed through take_first_line with 120, gives "<name> asks: …". If
// that ask lacks the text, the tool form or the bare form is used.
std::string make_ping_text(const Session& session, const std::vector<AskView>& asks, bool privacy) {
  if (privacy) return "A Claude session needs you";
  for (const auto& ask : asks) {
    if (ask.sessionId != session.id || ask.tool != "AskUserQuestion") continue;
    // Only the first question ask of the session counts, even when it has no usable text.
    const json::Value* questions = json::field(ask.input, "questions");
    if (!questions || !questions->is_array() || questions->empty()) break;
    const std::string* question = json::text_field((*questions)[0], "question");
    if (!question) break;
    return session.name + " asks: " + take_first_line(*question, 120);
  }
  if (session.tool) return session.name + " needs you · " + session.tool->name;
  return session.name + " needs you";
}

void ping_pass(SharedState& shared, std::unordered_set<std::string>& pinged,
               const std::function<std::uint64_t()>& input_idle_ms) {
  std::string url;
  std::uint32_t after_minutes = 0;
  bool privacy = false;
  {
    std::lock_guard guard(shared.config.lock);
    url = shared.config.value.ping_url;
    after_minutes = shared.config.value.ping_after_minutes;
    privacy = shared.config.value.privacy;
  }
  std::vector<Session> needing;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, session] : shared.sessions.value)
      if (session.needsYou) needing.push_back(clone_session(session));
  }
  // Due once an address is set and input has been idle for at least after_minutes. For example, 5
  // minutes needs 300000 ms, and 0 makes a ping due at once. The product is taken in 64 bits.
  bool due = !url.empty() && input_idle_ms() >= std::uint64_t{after_minutes} * 60'000;

  // A session that no longer needs the user (or is gone) ends its episode.
  std::erase_if(pinged, [&](const std::string& id) {
    return std::none_of(needing.begin(), needing.end(),
                        [&](const Session& s) { return s.id == id; });
  });
  // The episode cleanup above runs even when no ping is due.
  if (!due) return;

  std::vector<const Session*> fresh;
  for (const auto& session : needing)
    if (pinged.insert(session.id).second) fresh.push_back(&session);
  for (const Session* session : fresh) {
    std::vector<AskView> asks;
    {
      std::lock_guard guard(shared.asks.lock);
      asks = clone_ask_views(shared.asks.value);
    }
    auto sent = send_ping(url, make_ping_text(*session, asks, privacy));
    {
      std::lock_guard guard(shared.ping_problem.lock);
      if (sent)
        shared.ping_problem.value.reset();
      else
        shared.ping_problem.value = "The last ping failed: " + sent.error();
    }
    (void)emit_state(shared.app, build_ui_state(shared));
  }
}

// Sleeps before each pass, so the first pass comes five seconds after start; the loop never
// returns and keeps pinged across passes.
void run_ping_loop(std::shared_ptr<SharedState> shared) {
  std::unordered_set<std::string> pinged;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ping_pass(*shared, pinged, platform::input_idle_ms);
  }
}
