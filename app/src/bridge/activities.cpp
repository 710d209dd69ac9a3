// Wrapped-command activities: the runs that quellstow-run reports to /activity.
#include "bridge/activities.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/json.h"
#include "state/state.h"
#include "bridge/captions.h"
#include "bridge/session_status.h"
#include "bridge/sounds.h"
#include "state/page_events.h"

namespace {

using ActivityMap = std::unordered_map<std::string, Activity>;

using json::put_field;

// One activity's object, in the order of its fields.
void append_activity_json(std::string& out, const Activity& a) {
  // The expected JSON in the tests shows each put_field leaving a separator after its value; the
  // closing brace below overwrites the one after exitCode.
  out += '{';
  put_field(out, "id", a.id);
  put_field(out, "command", a.command);
  put_field(out, "name", a.name);
  put_field(out, "cwd", a.cwd);
  put_field(out, "startedMs", std::optional<std::uint64_t>(a.startedMs));
  put_field(out, "endedMs", a.endedMs);
  put_field(out, "exitCode", a.exitCode);
  out.back() = '}';
}

template <class List>
std::string write_list(const List& list) {
  // One allocation for the usual list: growing a text of this size step by step costs more
  // than writing it.
  std::size_t guess = 2;
  // Each object is given 128 bytes for keys and numbers, plus the raw sizes of its texts. Escapes
  // can exceed the guess, and then the string just grows.
  for (const Activity* a : list) guess += 128 + a->id.size() + a->command.size() + a->name.size() + a->cwd.size();
  std::string out;
  out.reserve(guess);
  out += '[';
  for (const Activity* a : list) {
    append_activity_json(out, *a);
    out += ',';
  }
  // An empty list holds only '[' and becomes "[]"; otherwise the trailing comma becomes the
  // closing bracket.
  if (out.size() == 1) out += ']';
  else out.back() = ']';
  return out;
}

// Makes room for one more: the activity whose last change is the oldest goes.
void drop_oldest(ActivityMap& map) {
  // A running activity counts from its start; a finished one counts from the later of start and
  // end. One started at 100 and ended at 150 counts as 150.
  auto last_change = [](const Activity& a) { return std::max(a.startedMs, a.endedMs.value_or(0)); };
  auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& x, const auto& y) {
    return last_change(x.second) < last_change(y.second);
  });
  if (oldest != map.end()) map.erase(oldest);
}

// The exit code of a "finished" body: an integer that fits a signed 64-bit value, else 1.
std::int64_t exit_code_of(const json::Value& body) {
  const json::Value* code = json::field(body, "exit_code");
  if (!code) return 1;
  // This is tested before the signed case, which non-negative integers also pass. That way a value
  // above the signed maximum, such as 9223372036854775808, gives 1 rather than a signed reading.
  // Floats, strings and null fall through to 1.
  if (code->is_number_unsigned()) {
    auto v = code->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 1;
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return 1;
}

}  // namespace

bool purge_activities(ActivityMap& activities, std::uint64_t now) {
  auto removed = std::erase_if(activities, [now](const auto& entry) {
    const Activity& a = entry.second;
    // A running activity goes once strictly more than kSessionIdleLimitMs has passed since its
    // start. A finished one goes once at least kKeepFinishedMs has passed since its end, so an end
    // at 1,000,000 stays at 1,599,999 and goes at 1,600,000.
    if (!a.endedMs) return elapsed(a.startedMs, now) > kSessionIdleLimitMs;
    return elapsed(*a.endedMs, now) >= kKeepFinishedMs;
  });
  return removed > 0;
}

namespace {

std::vector<const Activity*> newest_first(const ActivityMap& activities) {
  std::vector<const Activity*> list;
  list.reserve(activities.size());
  for (const auto& [id, a] : activities) list.push_back(&a);
  // The sort is stable, so equal starts keep the map's iteration order, which an unordered map
  // leaves unspecified.
  std::stable_sort(list.begin(), list.end(),
                   [](const Activity* a, const Activity* b) { return a->startedMs > b->startedMs; });
  return list;
}

}  // namespace

// The copies don't point into the map, so they stay usable after the lock is released.
std::vector<Activity> snapshot_activities(ActivityMap& activities, std::uint64_t now) {
  purge_activities(activities, now);
  std::vector<Activity> list;
  list.reserve(activities.size());
  for (const Activity* a : newest_first(activities)) list.push_back(*a);
  return list;
}

std::string write_activities_json(const std::vector<Activity>& activities) {
  std::vector<const Activity*> list;
  list.reserve(activities.size());
  for (const auto& a : activities) list.push_back(&a);
  return write_list(list);
}

std::string write_live_activities_json(ActivityMap& activities, std::uint64_t now) {
  purge_activities(activities, now);
  return write_list(newest_first(activities));
}

std::expected<void, std::string> emit_activities(platform::App* app,
                                                 const std::vector<Activity>& activities) {
  return emit_page_event(app, PageEvent::Activities, write_activities_json(activities));
}

void handle_activity(SharedState& shared, const json::Value& body) {
  bool changed = false;
  Sound sound = Sound::None;
  std::string list;
  {
    // Only map work happens under the lock; the ticker, the event and the sound follow after it is
    // released.
    std::lock_guard guard(shared.activities.lock);
    auto& map = shared.activities.value;
    std::uint64_t now = now_ms();
    const std::string* id = json::text_field(body, "id");
    // The id must be non-empty and within kMaxIdBytes both raw and as written. The raw size is
    // tested first, so only short ids are measured as written.
    if (id && !id->empty() && id->size() <= kMaxIdBytes && written_size(*id) <= kMaxIdBytes) {
      // Purging first keeps expired runs from counting towards kMaxActivities at the size check
      // below.
      purge_activities(map, now);
      const std::string* state = json::text_field(body, "state");
      if (state && *state == "finished") {
        auto it = map.find(*id);
        // A finish for an unknown id, or for a run already finished, changes nothing, so no event
        // is sent.
        if (it != map.end() && !it->second.endedMs) {
          it->second.endedMs = now;
          it->second.exitCode = exit_code_of(body);
          changed = true;
          sound = *it->second.exitCode == 0 ? Sound::Done : Sound::None;
        }
      } else if (state && *state == "running") {
        // The record is built fresh: restarting a known id replaces the old record whole and
        // clears its end and exit code.
        Activity a;
        a.id = *id;
        if (const std::string* command = json::text_field(body, "command"))
          a.command = bound_text(*command, kMaxTaskChars, kMaxTaskBytes);
        // A cwd over kMaxPathBytes, raw or written, stays empty, and the name is then taken from
        // that empty text.
        if (const std::string* cwd = json::text_field(body, "cwd");
            cwd && cwd->size() <= kMaxPathBytes && written_size(*cwd) <= kMaxPathBytes)
          a.cwd = *cwd;
        a.name = folder_name(a.cwd);
        a.startedMs = now;
        // Room is made only for a new id; a known id replaces its own entry.
        if (map.size() >= kMaxActivities && !map.contains(*id)) drop_oldest(map);
        map.insert_or_assign(*id, std::move(a));
        changed = true;
      }
    }
    // Written straight from the map, and only when it is sent: copying every activity for
    // every body made adding many of them quadratic.
    if (changed) list = write_live_activities_json(map, now_ms());
    else purge_activities(map, now_ms());
  }
  // A body that changed nothing sends no event, wakes nothing and plays no sound.
  if (!changed) return;
  wake_ticker(shared);  // its pass purges the runs
  (void)emit_page_event(shared.app, PageEvent::Activities, std::move(list));
  play_sound(shared, sound);
}
