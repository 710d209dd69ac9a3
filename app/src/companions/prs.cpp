#include "companions/prs.h"

#include "common/json.h"
#include "core/state.h"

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

// The pull-request watcher itself (git and gh lookups) is not built yet: with nothing to look
// up, a refresh leaves the map as it is.
void refresh_pr(SharedState& shared, const std::string& session_id, const std::string& folder) {
  bool show = false;
  {
    std::lock_guard guard(shared.config.lock);
    show = shared.config.value.show_prs;
  }
  if (!show || folder.empty()) return;
}
