/*
 * Turns the session map into the page's `sessions` JSON array and delivers it. Each session's
 * object is written once into its shared `written` text and reused until a change resets it.
 * collect_pieces gathers those pointers under the sessions lock; join_sessions_json sorts and
 * concatenates them with no lock held. store_list keeps only the newest pending list per
 * application, and flush_list, posted by post_list, joins and emits once for a whole burst. Idle
 * sessions are purged before each list is taken.
 */
#include "bridge/session_list.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "bridge/session_status.h"
#include "state/page_events.h"

using SessionMap = std::unordered_map<std::string, Session>;

// elapsed gives 0 when the clock went back, so such a session stays. Example: lastEventMs 1000,
// now 43'201'000 gives elapsed 43'200'000, above 43'199'999, so the session is erased.
bool purge_sessions(SessionMap& sessions, std::uint64_t now) {
  return std::erase_if(sessions, [&](const auto& entry) {
           return elapsed(entry.second.lastEventMs, now) > kSessionIdleLimitMs;
         }) > 0;
}

std::vector<Session> snapshot_sessions(SessionMap& sessions, std::uint64_t now) {
  purge_sessions(sessions, now);
  std::vector<Session> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) list.push_back(s);
  // Sessions with equal lastEventMs keep the map's iteration order.
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return a.lastEventMs > b.lastEventMs; });
  return list;
}

namespace {

// The page's session record, written directly as compact JSON text.
using json::put_field;
using json::put_key;
// The nested put_field calls each leave a comma; the last one is overwritten by the closing brace,
// and the comma after it keeps this member's form the same as the others'.
void put_field(std::string& out, std::string_view key, const std::optional<Caption>& caption) {
  put_key(out, key);
  if (!caption) {
    out += "null,";
    return;
  }
  out += '{';
  put_field(out, "name", caption->name);
  put_field(out, "detail", caption->detail);
  out.back() = '}';
  out += ',';
}
// Ends an object or array whose last member left a comma (or nothing after `open`).
void close_list(std::string& out, char open, char end) {
  // Nothing was written after the opener ("[" becomes "[]"); otherwise the trailing comma is
  // replaced ("[{…}," becomes "[{…}]").
  if (out.back() == open) out += end;
  else out.back() = end;
}

// `key` and the list of `items`, each an object `put` fills, as long as the items written so
// far (counted in `listed`, across the lists of a session) fit kMaxListedBytes.
template <class Items, class Put>
void put_listed(std::string& out, std::string_view key, const Items& items, std::size_t& listed, Put put) {
  put_key(out, key);
  out += '[';
  for (const auto& item : items) {
    // `listed` is shared with the next list, so once agents have used up the budget, the tasks
    // list is written empty.
    if (listed > kMaxListedBytes) break;
    std::size_t from = out.size();
    out += '{';
    put(item);
    close_list(out, '{', '}');
    out += ',';
    // The cut item's bytes still count, so `listed` stays over the limit and every later item,
    // here and in the tasks list, is skipped. Example: listed 16000 plus a 500-byte item gives
    // 16500, above 16384; the item is removed and the loop stops.
    listed += out.size() - from;
    if (listed > kMaxListedBytes) out.resize(from);
  }
  close_list(out, '[', ']');
  out += ',';
}

// Writes one object with no trailing comma. Agents are listed before tasks, so agents get the byte
// budget first.
void append_session_json(std::string& out, const Session& s) {
  // The agents, then the tasks, as long as they fit kMaxListedBytes together.
  std::size_t listed = 0;
  out += '{';
  put_field(out, "id", s.id);
  put_field(out, "name", s.name);
  put_field(out, "cwd", s.cwd);
  put_field(out, "working", s.working);
  put_field(out, "needsYou", s.needsYou);
  put_field(out, "compacting", s.compacting);
  put_field(out, "tool", s.tool);
  put_field(out, "snippet", s.snippet);
  put_field(out, "lastMessage", s.lastMessage);
  put_listed(out, "agents", s.agents, listed, [&](const Agent& a) {
    put_field(out, "id", a.id);
    put_field(out, "kind", a.kind);
    put_field(out, "description", a.description);
    put_field(out, "startedMs", std::optional<std::uint64_t>(a.startedMs));
    put_field(out, "tool", a.tool);
  });
  put_field(out, "toolStartedMs", s.toolStartedMs);
  put_field(out, "turnStartedMs", s.turnStartedMs);
  put_field(out, "lastTurnMs", s.lastTurnMs);
  put_field(out, "doneAtMs", s.doneAtMs);
  put_field(out, "error", s.error);
  put_field(out, "errorAtMs", s.errorAtMs);
  put_field(out, "lastEventMs", std::optional<std::uint64_t>(s.lastEventMs));
  put_listed(out, "tasks", s.tasks, listed, [&](const Task& t) {
    put_field(out, "id", t.id);
    put_field(out, "status", t.status);
    put_field(out, "description", t.description);
    put_field(out, "command", t.command);
  });
  if (s.tokens) {
    out += "\"tokens\":{";
    put_field(out, "input", std::optional<std::uint64_t>(s.tokens->input));
    put_field(out, "output", std::optional<std::uint64_t>(s.tokens->output));
    // This brace closes `tokens`, and the one appended next closes the session's object.
    close_list(out, '{', '}');
    out += '}';
  } else {
    out += "\"tokens\":null}";
  }
}

template <class List>
std::string write_list(const List& sessions) {
  std::string out;
  // A guess of 512 bytes a session; the string still grows past it when needed.
  out.reserve(sessions.size() * 512 + 2);
  out += '[';
  for (const Session* s : sessions) {
    append_session_json(out, *s);
    out += ',';
  }
  close_list(out, '[', ']');
  return out;
}

}  // namespace

std::string write_sessions_json(const std::vector<Session>& sessions) {
  std::vector<const Session*> list;
  list.reserve(sessions.size());
  for (const auto& s : sessions) list.push_back(&s);
  return write_list(list);
}

// A session with no `written` text gets it written and stored now, so only changed sessions cost a
// write under the lock. handle_hook_event resets `written` for the session an event changed.
std::vector<SessionJson> collect_pieces(SessionMap& sessions) {
  std::vector<SessionJson> pieces;
  pieces.reserve(sessions.size());
  for (auto& [id, s] : sessions) {
    if (!s.written) {
      std::string text;
      append_session_json(text, s);
      s.written = std::make_shared<const std::string>(std::move(text));
    }
    pieces.push_back(SessionJson{s.lastEventMs, s.written});
  }
  return pieces;
}

std::vector<SessionJson> collect_sessions_json(SessionMap& sessions, std::uint64_t now) {
  purge_sessions(sessions, now);
  return collect_pieces(sessions);
}

// The pieces are taken by value, so sorting leaves the caller's vector as it was.
std::string join_sessions_json(std::vector<SessionJson> pieces) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const SessionJson& a, const SessionJson& b) {
    return a.lastEventMs > b.lastEventMs;
  });
  // Two for the brackets plus each text and its comma, which is enough for the joined text.
  std::size_t size = 2;
  for (const auto& p : pieces) size += p.text->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& p : pieces) {
    out += *p.text;
    out += ',';
  }
  close_list(out, '[', ']');
  return out;
}

std::string write_live_sessions_json(SessionMap& sessions, std::uint64_t now) {
  return join_sessions_json(collect_sessions_json(sessions, now));
}

namespace {

// The list waiting to be joined and sent, one for each application (they live as long as the
// process). Events only replace it; the join runs where the application runs posted work (the
// main thread of the shell) and takes the newest pieces, so a burst of events costs one join
// and one `sessions` text, not one for each event.
struct ListSlot {
  std::mutex lock;
  std::optional<std::vector<SessionJson>> pending;
  // True from a store that queued a flush until that flush starts.
  bool posted = false;
};

// The registry is never freed, so slots remain usable during shutdown. Each slot lives behind a
// unique_ptr, so the returned reference keeps its address after the registry lock is released and
// other applications are added.
ListSlot& list_slot(platform::App* app) {
  static std::mutex lock;
  static auto* slots = new std::unordered_map<platform::App*, std::unique_ptr<ListSlot>>;
  std::lock_guard guard(lock);
  auto& slot = (*slots)[app];
  if (!slot) slot = std::make_unique<ListSlot>();
  return *slot;
}

void flush_list(platform::App* app) {
  ListSlot& slot = list_slot(app);
  std::optional<std::vector<SessionJson>> pieces;
  {
    std::lock_guard guard(slot.lock);
    // posted is cleared in the same hold as the take, so a list stored after this point queues a
    // new flush and is not lost. When an earlier flush already took the list, nothing is sent.
    slot.posted = false;
    pieces = std::exchange(slot.pending, std::nullopt);
  }
  if (pieces) (void)emit_page_event(app, PageEvent::Sessions, join_sessions_json(std::move(*pieces)));
}

}  // namespace

// Only the first store since the last flush returns true; later ones just replace the pending
// list. The old list is handed to `replaced` so it is freed after the caller drops the sessions
// lock.
bool store_list(platform::App* app, std::vector<SessionJson> pieces,
                std::optional<std::vector<SessionJson>>& replaced) {
  ListSlot& slot = list_slot(app);
  std::lock_guard guard(slot.lock);
  replaced = std::exchange(slot.pending, std::move(pieces));
  return !std::exchange(slot.posted, true);
}

void post_list(platform::App* app) {
  // run_on_main returning false means nothing runs posted work, so the join happens on this
  // thread.
  if (!platform::run_on_main(app, [app] { flush_list(app); })) flush_list(app);
}

void publish_list(platform::App* app, SessionMap& sessions, ListChange& change) {
  // Stores only; the post is left to send_published once the sessions lock is released.
  change.post = store_list(app, collect_sessions_json(sessions, now_ms()), change.replaced);
}

void send_published(platform::App* app, const ListChange& change) {
  if (change.post) post_list(app);
}

void send_sessions(platform::App* app, std::vector<SessionJson> pieces) {
  std::optional<std::vector<SessionJson>> replaced;
  if (store_list(app, std::move(pieces), replaced)) post_list(app);
}

// Sessions with no `written` text get a fresh one that is not stored back, because the sessions
// are const here. With no application, nothing is sent and the error is returned.
std::expected<void, std::string> emit_sessions(platform::App* app,
                                               const std::vector<Session>& sessions) {
  std::vector<SessionJson> pieces;
  pieces.reserve(sessions.size());
  for (const auto& s : sessions) {
    auto text = s.written;
    if (!text) {
      std::string written;
      append_session_json(written, s);
      text = std::make_shared<const std::string>(std::move(written));
    }
    pieces.push_back(SessionJson{s.lastEventMs, std::move(text)});
  }
  if (!app) return std::unexpected("the application isn't running");
  send_sessions(app, std::move(pieces));
  return {};
}
