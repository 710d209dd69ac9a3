#include "companions/prs.h"

#include <algorithm>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/tools.h"
#include "state/state.h"
#include "state/page_events.h"

namespace {

constexpr std::size_t kMaxToolOutput = 1 << 20;

// One element of statusCheckRollup: a check run (status, conclusion) or a status context
// (state).
enum class Check { Passed, Failed, Pending };

Check judge(const json::Value& check) {
  const std::string* status = json::text_field(check, "status");
  if (status && *status != "COMPLETED") return Check::Pending;
  std::string result;
  if (const std::string* conclusion = json::text_field(check, "conclusion"))
    result = *conclusion;
  else if (const std::string* state = json::text_field(check, "state"))
    result = *state;
  if (result == "SUCCESS" || result == "NEUTRAL" || result == "SKIPPED") return Check::Passed;
  if (result == "PENDING" || result == "EXPECTED" || result.empty()) return Check::Pending;
  return Check::Failed;
}

}  // namespace

std::string write_prs_json(const PrMap& prs) {
  json::Value v = json::Value::object();
  for (const auto& [id, pr] : prs) {
    json::Value e = json::Value::object();
    e["branch"] = pr.branch;
    e["number"] = pr.number;
    e["url"] = pr.url;
    e["state"] = pr.state;
    e["passed"] = pr.passed;
    e["failed"] = pr.failed;
    e["pending"] = pr.pending;
    e["finishedAtMs"] = pr.finishedAtMs ? json::Value(*pr.finishedAtMs) : json::Value(nullptr);
    v[id] = std::move(e);
  }
  return json::write(v);
}

void emit_prs(platform::App* app, const PrMap& prs) {
  (void)emit_page_event(app, PageEvent::Prs, write_prs_json(prs));
}

std::expected<std::string, std::string> run_with_timeout(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& folder,
                                                         std::chrono::milliseconds limit) {
  auto run = platform::run_tool(program, args, folder, {{"GH_PROMPT_DISABLED", "1"}}, limit,
                                kMaxToolOutput);
  if (!run.started || run.timed_out || run.io_error) return std::unexpected(std::string());
  if (run.exit_code != 0) return std::unexpected(replace_invalid_utf8(run.err));
  return std::string(trim_unicode_space(replace_invalid_utf8(run.out)));
}

CheckCounts count_checks(const json::Value* rollup) {
  CheckCounts counts;
  if (!rollup || !rollup->is_array()) return counts;
  for (const auto& check : *rollup) {
    switch (judge(check)) {
      case Check::Passed: ++counts.passed; break;
      case Check::Failed: ++counts.failed; break;
      case Check::Pending: ++counts.pending; break;
    }
  }
  return counts;
}

PrLookup look_up_pr(const std::string& folder, std::chrono::milliseconds limit) {
  using Kind = PrLookup::Kind;
  auto branch = run_with_timeout("git", {"rev-parse", "--abbrev-ref", "HEAD"}, folder, limit);
  if (!branch || branch->empty() || *branch == "HEAD") return {Kind::NoPullRequest, {}};
  // The branch after "--": never taken for an option.
  auto view = run_with_timeout(
      "gh", {"pr", "view", "--json", "number,state,statusCheckRollup,url", "--", *branch}, folder,
      limit);
  if (!view)
    return {view.error().find("no pull requests found") != std::string::npos ? Kind::NoPullRequest
                                                                              : Kind::LookupFailed,
            {}};
  auto doc = json::read(*view);
  if (!doc) return {Kind::NoPullRequest, {}};
  const json::Value* number = json::field(*doc, "number");
  const std::string* url = json::text_field(*doc, "url");
  // A number from 0 to 2^64 - 1: the reader keeps such integers unsigned.
  if (!number || !number->is_number_unsigned() || !url) return {Kind::NoPullRequest, {}};
  PrStatus status;
  status.branch = *branch;
  status.number = number->get<std::uint64_t>();
  status.url = *url;
  if (const std::string* state = json::text_field(*doc, "state")) status.state = *state;
  CheckCounts counts = count_checks(json::field(*doc, "statusCheckRollup"));
  status.passed = counts.passed;
  status.failed = counts.failed;
  status.pending = counts.pending;
  status.folder = folder;
  return {Kind::Found, std::move(status)};
}

void store_pr(SharedState& shared, const std::string& session_id, const PrLookup& lookup) {
  if (lookup.kind == PrLookup::Kind::LookupFailed) return;
  {
    std::lock_guard guard(shared.config.lock);
    if (!shared.config.value.show_prs) return;
  }
  PrMap copy;
  {
    std::lock_guard guard(shared.prs.lock);
    PrMap& map = shared.prs.value;
    auto old = map.find(session_id);
    if (lookup.kind == PrLookup::Kind::NoPullRequest) {
      if (old == map.end()) return;
      map.erase(old);
    } else {
      PrStatus next = lookup.status;
      next.finishedAtMs.reset();
      if (old != map.end() && old->second.number == next.number) {
        const PrStatus& before = old->second;
        // The checks of this pull request just went from some pending to none pending, with
        // at least one finished: the moment the page's alert is about.
        if (before.pending > 0 && next.pending == 0 && next.passed + next.failed > 0)
          next.finishedAtMs = now_ms();
        else
          next.finishedAtMs = before.finishedAtMs;
      }
      if (old != map.end() && old->second == next) return;
      map[session_id] = std::move(next);
    }
    copy = map;
  }
  shared.prs_pending.notify_all();  // the watcher's passes come while pull requests are known
  emit_prs(shared.app, copy);
}

namespace {

constexpr std::uint64_t kSecondLookMs = 60'000;

// The refresh thread: runs the waiting look-ups as they fall due, the earliest first and once a
// folder (every session of that folder due then shares the answer), and ends when none waits.
void run_pr_refreshes(std::shared_ptr<SharedState> shared, std::chrono::milliseconds limit) {
  std::unique_lock guard(shared->pr_refreshes.lock);
  std::vector<PrRefresh>& waiting = shared->pr_refreshes.value.waiting;
  for (;;) {
    if (waiting.empty()) {
      shared->pr_refreshes.value.running = false;
      return;
    }
    auto first = std::min_element(waiting.begin(), waiting.end(),
                                  [](const PrRefresh& a, const PrRefresh& b) { return a.due_ms < b.due_ms; });
    std::uint64_t now = now_ms();
    if (first->due_ms > now) {
      shared->pr_refresh_wake.wait_for(guard, std::chrono::milliseconds(first->due_ms - now));
      continue;
    }
    std::string folder = first->folder;
    std::vector<std::string> ids;
    std::erase_if(waiting, [&](const PrRefresh& r) {
      if (r.folder != folder || r.due_ms > now) return false;
      ids.push_back(r.session_id);
      return true;
    });
    guard.unlock();
    PrLookup lookup = look_up_pr(folder, limit);
    for (const auto& id : ids) store_pr(*shared, id, lookup);
    guard.lock();
  }
}

}  // namespace

void refresh_pr(SharedState& shared, const std::string& session_id, const std::string& folder,
                std::chrono::milliseconds limit) {
  {
    std::lock_guard guard(shared.config.lock);
    if (!shared.config.value.show_prs) return;
  }
  if (folder.empty()) return;
  // The refresh thread keeps the shared state alive for as long as it runs.
  std::shared_ptr<SharedState> owner = shared.weak_from_this().lock();
  if (!owner) return;
  std::uint64_t now = now_ms();
  std::lock_guard guard(shared.pr_refreshes.lock);
  PrRefreshes& refreshes = shared.pr_refreshes.value;
  // A new refresh of the session takes the place of the ones still waiting: a look now and one
  // a minute later, however often its turns end.
  std::erase_if(refreshes.waiting, [&](const PrRefresh& r) { return r.session_id == session_id; });
  refreshes.waiting.push_back({session_id, folder, now});
  refreshes.waiting.push_back({session_id, folder, now + kSecondLookMs});
  if (refreshes.running) {
    shared.pr_refresh_wake.notify_one();
    return;
  }
  // Should the system refuse the thread, the look-ups wait for the next refresh to try again.
  refreshes.running = spawn_worker([owner, limit] { run_pr_refreshes(owner, limit); },
                                   "the pull-request look-up");
}

void watch_prs_once(SharedState& shared, std::chrono::milliseconds limit) {
  std::vector<std::pair<std::string, std::string>> work;
  {
    std::lock_guard sessions(shared.sessions.lock);
    std::lock_guard prs(shared.prs.lock);
    PrMap& map = shared.prs.value;
    for (auto it = map.begin(); it != map.end();) {
      if (!shared.sessions.value.contains(it->first)) {
        it = map.erase(it);
        continue;
      }
      if (it->second.pending > 0) work.emplace_back(it->first, it->second.folder);
      ++it;
    }
  }
  {
    std::lock_guard guard(shared.config.lock);
    if (!shared.config.value.show_prs) return;
  }
  std::map<std::string, PrLookup> by_folder;
  for (const auto& [id, folder] : work) {
    auto known = by_folder.find(folder);
    if (known == by_folder.end()) known = by_folder.emplace(folder, look_up_pr(folder, limit)).first;
    store_pr(shared, id, known->second);
  }
}

void run_pr_loop(std::shared_ptr<SharedState> shared) {
  for (;;) {
    {
      // Nothing to watch until a pull request is stored (none is while they aren't shown).
      std::unique_lock lock(shared->prs.lock);
      shared->prs_pending.wait(lock, [&] { return !shared->prs.value.empty(); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(120));
    watch_prs_once(*shared);
  }
}
