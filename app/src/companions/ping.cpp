/*
 * Sends away pings, which are short POST messages to a user-set address when sessions need the
 * user while the user is away from the input. run_ping_loop repeats ping_pass on its own thread.
 * Each pass copies the config and the sessions that need the user under their locks, drops ended
 * episodes from `pinged`, and pings each session not yet in it once the idle time reaches the set
 * delay. send_ping makes the request, make_ping_text builds its body, and ping_test lets the page
 * send a test through the same path. Outcomes go to shared.ping_problem and are sent out with
 * broadcast_state.
 */
#include "companions/ping.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/threads.h"
#include "companions/outbound.h"
#include "state/state.h"

bool has_white_space(std::string_view text) { return has_unicode_space(text); }

bool is_valid_ping_url(std::string_view text) {
  // Empty means pings are off and passes the rule. send_ping refuses it on its own.
  if (text.empty()) return true;
  if (text.size() < 9) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  return !has_white_space(text);
}

std::expected<void, std::string> send_ping(const std::string& address, const std::string& text) {
  // The empty check is needed here because the rule accepts empty.
  if (address.empty() || !is_valid_ping_url(address))
    return std::unexpected("Set an https:// address first");
  outbound::Request request;
  request.method = "POST";
  request.url = address;
  request.headers = {"Title: Quellstow", "Tags: ear"};
  request.body = text;  // plain text, sent with no content type
  auto reply = outbound::send(request);
  if (!reply) return std::unexpected(reply.error());
  // A status outside 200–299 gives the client's text for it, such as "it answered 404 Not Found".
  if (reply->status < 200 || reply->status > 299) return std::unexpected(outbound::answered(reply->status));
  return {};
}

std::expected<void, std::string> ping_test(SharedState& shared) {
  std::string address;
  {
    // The address is copied so that the blocking request runs without the config lock held.
    std::lock_guard guard(shared.config.lock);
    address = shared.config.value.ping_url;
  }
  auto sent = send_ping(address, "Quellstow test: pings will look like this.");
  // On failure ping_problem is left as it was.
  if (!sent) return sent;
  {
    std::lock_guard guard(shared.ping_problem.lock);
    shared.ping_problem.value.reset();
  }
  broadcast_state(shared);
  return {};
}

std::string make_ping_text(const Session& session, const std::vector<AskView>& asks, bool privacy) {
  // Privacy mode shows neither the session name nor any question.
  if (privacy) return "A Claude session needs you";
  for (const auto& ask : asks) {
    // Asks of other sessions and permission asks of other tools are passed over.
    if (ask.sessionId != session.id || ask.tool != "AskUserQuestion") continue;
    // Only the first question ask of the session counts, even when it has no usable text.
    const json::Value* questions = json::field(ask.input, "questions");
    if (!questions || !questions->is_array() || questions->empty()) break;
    const std::string* question = json::text_field((*questions)[0], "question");
    if (!question) break;
    // Only the first line of the question is used, limited by take_first_line to 120.
    return session.name + " asks: " + take_first_line(*question, 120);
  }
  // With no usable question, the session's current tool is named if it has one.
  if (session.tool) return session.name + " needs you · " + session.tool->name;
  return session.name + " needs you";
}

std::optional<std::uint64_t> ping_pass(SharedState& shared, std::unordered_set<std::string>& pinged,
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
  // Said before the sessions are read: a change after the read wakes the thread's wait.
  shared.ping_follows_sessions.store(!url.empty());
  std::vector<Session> needing;
  {
    std::lock_guard guard(shared.sessions.lock);
    for (const auto& [id, session] : shared.sessions.value)
      if (session.needsYou) needing.push_back(session);
  }

  // A session that no longer needs the user (or is gone) ends its episode.
  std::erase_if(pinged, [&](const std::string& id) {
    return std::none_of(needing.begin(), needing.end(),
                        [&](const Session& s) { return s.id == id; });
  });
  // The pruning above runs even with no address, so episodes still end while pings are off. With
  // no address nothing is pinged and the idle time is not asked.
  if (url.empty()) return std::nullopt;
  const bool waiting = std::any_of(needing.begin(), needing.end(),
                                   [&](const Session& s) { return !pinged.contains(s.id); });
  if (!waiting) return std::nullopt;
  // The minutes are widened to 64 bits before the multiply. With 5 minutes after_ms is 300000, an
  // idle time of 100000 returns 200000, and an idle time of exactly 300000 sends.
  const std::uint64_t after_ms = std::uint64_t{after_minutes} * 60'000;
  const std::uint64_t idle = input_idle_ms();
  if (idle < after_ms) return after_ms - idle;

  std::vector<const Session*> fresh;
  for (const auto& session : needing)
    if (pinged.insert(session.id).second) fresh.push_back(&session);
  for (const Session* session : fresh) {
    // The asks are copied afresh for each ping under their own lock, and no lock is held during
    // the blocking send.
    std::vector<AskView> asks;
    {
      std::lock_guard guard(shared.asks.lock);
      for (const auto& a : shared.asks.value) asks.push_back(a.view);
    }
    auto sent = send_ping(url, make_ping_text(*session, asks, privacy));
    {
      std::lock_guard guard(shared.ping_problem.lock);
      if (sent)
        shared.ping_problem.value.reset();
      else
        shared.ping_problem.value = "The last ping failed: " + sent.error();
    }
    // One state event is sent per ping, whatever its outcome.
    broadcast_state(shared);
  }
  // Every waiting session has now had its ping, so there is no deadline to return.
  return std::nullopt;
}

void run_ping_loop(std::shared_ptr<SharedState> shared) {
  platform::name_this_thread("pings");
  std::unordered_set<std::string> pinged;
  std::uint64_t seen = read_part(shared->ping_changes);  // taken before the pass reads
  for (;;) {
    std::optional<std::uint64_t> wait = ping_pass(*shared, pinged, platform::input_idle_ms);
    // The returned count becomes the one the next wait compares with. wait holds ping_pass's
    // delay, or nothing when only a change should wake the thread.
    seen = wait_for_change(shared->ping_changes, shared->ping_wake, seen, wait);
  }
}
