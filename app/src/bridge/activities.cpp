// Wrapped-command activities: the runs that quellstow-run reports to /activity.
#include <algorithm>
#include <limits>
#include <mutex>

#include "bridge/server.h"
#include "core/state.h"
#include "bridge/captions.h"
#include "bridge/sounds.h"

namespace {

constexpr std::uint64_t kKeepFinishedMs = 600'000;

// The exit code of a "finished" body: an integer that fits a signed 64-bit value, else 1.
std::int64_t exit_code_of(const json::Value& body) {
  const json::Value* code = json::field(body, "exit_code");
  if (!code) return 1;
  if (code->is_number_unsigned()) {
    auto v = code->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 1;
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return 1;
}

std::string text_or_empty(const json::Value& body, std::string_view key) {
  const std::string* t = json::text_field(body, key);
  return t ? *t : std::string();
}

}  // namespace

bool purge_activities(std::unordered_map<std::string, Activity>& activities, std::uint64_t now) {
  auto removed = std::erase_if(activities, [now](const auto& entry) {
    const auto& ended = entry.second.endedMs;
    if (!ended) return false;
    std::uint64_t age = now > *ended ? now - *ended : 0;
    return age >= kKeepFinishedMs;
  });
  return removed > 0;
}

std::vector<Activity> snapshot_activities(std::unordered_map<std::string, Activity>& activities,
                                          std::uint64_t now) {
  purge_activities(activities, now);
  std::vector<Activity> list;
  list.reserve(activities.size());
  for (const auto& [id, a] : activities) list.push_back(a);
  std::stable_sort(list.begin(), list.end(),
                   [](const Activity& a, const Activity& b) { return a.startedMs > b.startedMs; });
  return list;
}

std::string write_activities_json(const std::vector<Activity>& activities) {
  json::Value out = json::Value::array();
  for (const auto& a : activities) {
    json::Value item = json::Value::object();
    item["id"] = a.id;
    item["command"] = a.command;
    item["name"] = a.name;
    item["cwd"] = a.cwd;
    item["startedMs"] = a.startedMs;
    item["endedMs"] = a.endedMs ? json::Value(*a.endedMs) : json::Value(nullptr);
    item["exitCode"] = a.exitCode ? json::Value(*a.exitCode) : json::Value(nullptr);
    out.push_back(std::move(item));
  }
  return json::write(out);
}

std::expected<void, std::string> emit_activities(platform::App* app,
                                                 const std::vector<Activity>& activities) {
  return platform::emit(app, "island", "activities", write_activities_json(activities));
}

void handle_activity(SharedState& shared, const json::Value& body) {
  bool changed = false;
  Sound sound = Sound::None;
  std::vector<Activity> snapshot;
  {
    std::lock_guard guard(shared.activities.lock);
    auto& map = shared.activities.value;
    std::uint64_t now = now_ms();
    const std::string* id = json::text_field(body, "id");
    if (id && !id->empty()) {
      purge_activities(map, now);
      const std::string* state = json::text_field(body, "state");
      if (state && *state == "finished") {
        auto it = map.find(*id);
        if (it != map.end() && !it->second.endedMs) {
          it->second.endedMs = now;
          it->second.exitCode = exit_code_of(body);
          changed = true;
          sound = *it->second.exitCode == 0 ? Sound::Done : Sound::None;
        }
      } else if (state && *state == "running") {
        Activity a;
        a.id = *id;
        a.command = text_or_empty(body, "command");
        a.cwd = text_or_empty(body, "cwd");
        a.name = folder_name(a.cwd);
        a.startedMs = now;
        map.insert_or_assign(*id, std::move(a));
        changed = true;
      }
    }
    snapshot = snapshot_activities(map, now_ms());
  }
  if (!changed) return;
  (void)emit_activities(shared.app, snapshot);
  play_sound(shared, sound);
}
