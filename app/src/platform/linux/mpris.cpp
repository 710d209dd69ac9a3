// Media players through MPRIS on the D-Bus session bus.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gio/gio.h>

#include "common/clock.h"
#include "platform/media.h"

namespace platform {

// Owns one session-bus connection for the stateless calls below. Destruction closes it
// synchronously and drops the reference.
struct MediaConnection {
  GDBusConnection* connection = nullptr;
  ~MediaConnection() {
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

namespace {

// Bus names with this prefix are taken to be players, both in listings and in NameOwnerChanged.
constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// Takes ownership of error and frees it. The remote D-Bus error name is stripped so only the
// message remains; null gives "unknown error".
std::string take_message(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// Runs asynchronous GIO calls on a main context of this call's own, so their replies are
// handled here and nowhere else, whatever thread calls.
struct LocalContext {
  // Each instance makes a new context and pushes it as the thread default for its whole lifetime.
  // It must be destroyed on the thread that made it, in reverse order of pushing.
  GMainContext* context = g_main_context_new();
  LocalContext() { g_main_context_push_thread_default(context); }
  ~LocalContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Blocks, iterating only this context, until done() is true; done must be set by a callback
  // dispatched here.
  template <class Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(context, TRUE);
  }
};

// Converts any integer type or a double to int64. A uint64 above the int64 maximum is clamped;
// doubles outside (0, 9.2e18) and all other types give 0. For example, 3.7 gives 3 and -5.0 gives
// 0.
std::int64_t integer_value(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(v), G_MAXINT64));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    double d = g_variant_get_double(v);
    return d > 0 && d < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

// Copies strings and object paths; any other type gives an empty string.
std::string string_value(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  return {};
}

// xesam:artist is a list of names; some players send one string instead.
std::vector<std::string> strings_value(GVariant* v) {
  std::vector<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    // The returned array points into v's own strings, so only the array is freed.
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
    g_free(items);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    out.emplace_back(g_variant_get_string(v, nullptr));
  }
  return out;
}

// Calls f(key, value) for each entry of an a{sv} dictionary.
template <class F>
void for_each_entry(GVariant* dict, F f) {
  // A value that isn't an a{sv} is skipped silently, so malformed Metadata leaves the fields at
  // their defaults.
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_iter_loop releases the previous value on each turn, so key and value are valid only
  // inside f.
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) f(std::string_view(key), value);
}

// The reply of Properties.GetAll on the player interface.
MediaPlayerInfo parse_player(std::string name, GVariant* reply) {
  // Fields missing from the reply keep their defaults; read_at_ms records when the values were
  // read.
  MediaPlayerInfo info;
  info.id = std::move(name);
  info.read_at_ms = now_ms();
  // The reply is a one-element tuple holding the dictionary; the child comes back as a new
  // reference, released below.
  GVariant* all = g_variant_get_child_value(reply, 0);
  for_each_entry(all, [&](std::string_view k, GVariant* value) {
    if (k == "PlaybackStatus") info.status = string_value(value);
    else if (k == "Position") info.position_us = integer_value(value);
    else if (k == "Metadata")
      for_each_entry(value, [&](std::string_view m, GVariant* v) {
        if (m == "xesam:title") info.title = string_value(v);
        else if (m == "xesam:artist") info.artists = strings_value(v);
        else if (m == "mpris:length") info.length_us = integer_value(v);
        else if (m == "mpris:artUrl") info.art_url = string_value(v);
      });
  });
  g_variant_unref(all);
  return info;
}

}  // namespace

namespace {

// A new session-bus connection, made on the thread-default main context (`context`, which
// the caller has pushed), given at most `timeout_ms`.
std::expected<GDBusConnection*, std::string> connect_session_bus(GMainContext* context,
                                                                 int timeout_ms) {
  // The address is looked up synchronously, then the connection is made asynchronously so a timer
  // can cancel it after timeout_ms. The loop iterates context until the callback has set done,
  // with either a connection or an error (cancellation included).
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_message(error));
  struct Wait {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } wait;
  // Shared by the connection attempt and the timer that cancels it.
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->connection = g_dbus_connection_new_for_address_finish(result, &w->error);
        w->done = true;
      },
      &wait);
  g_free(address);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(
      timer,
      [](gpointer c) {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);
  while (!wait.done) g_main_context_iteration(context, TRUE);
  // Destroyed in case it hasn't fired yet, so it can't cancel anything later.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  if (!wait.connection) return std::unexpected(take_message(wait.error));
  return wait.connection;
}

}  // namespace

// The temporary context exists only while connecting; after that, the connection serves
// synchronous calls and calls made under each caller's own LocalContext.
std::expected<std::shared_ptr<MediaConnection>, std::string> open_media_connection(int timeout_ms) {
  LocalContext local;
  auto connection = connect_session_bus(local.context, timeout_ms);
  if (!connection) return std::unexpected(connection.error());
  auto bus = std::make_shared<MediaConnection>();
  bus->connection = *connection;
  return bus;
}

std::expected<std::vector<MediaPlayerInfo>, std::string> read_media_players(
    MediaConnection& bus, int timeout_ms) {
  GError* error = nullptr;
  // The names are fetched synchronously, filtered by the player prefix and sorted, so players come
  // back in name order.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      &error);
  if (!reply) return std::unexpected(take_message(error));
  std::vector<std::string> names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name))
    if (g_str_has_prefix(name, kPrefix)) names.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  std::sort(names.begin(), names.end());

  // Every player at once: one that never answers costs one time-out, not one each.
  struct Call {
    GVariant* reply = nullptr;
    bool done = false;
  };
  // The slots are made before any call starts and never resized, so the pointers passed as
  // callback data stay valid until every callback has run.
  std::vector<Call> calls(names.size());
  // Pushed before the calls start so that their replies are delivered to this context.
  LocalContext local;
  for (std::size_t i = 0; i < names.size(); ++i)
    g_dbus_connection_call(
        bus.connection, names[i].c_str(), kPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kPlayer), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          // Errors are discarded: a failed or timed-out player leaves a null reply and is left out
          // of the result.
          call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          call->done = true;
        },
        &calls[i]);
  // Each call carries its own timeout_ms, so this returns after the slowest reply or time-out.
  local.run_until([&] {
    return std::all_of(calls.begin(), calls.end(), [](const Call& c) { return c.done; });
  });
  std::vector<MediaPlayerInfo> players;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!calls[i].reply) continue;
    players.push_back(parse_player(names[i], calls[i].reply));
    g_variant_unref(calls[i].reply);
  }
  return players;
}

// Calls a player method that takes no arguments; the reply's content is dropped and only success
// or the error text matters.
std::expected<void, std::string> media_player_call(MediaConnection& bus,
                                                   const std::string& player, const char* method,
                                                   int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.connection, player.c_str(), kPath, kPlayer,
                                                method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

// ---- The watcher: players followed by their signals ----------------------------------------

struct MediaWatcher {
  struct Player {
    std::string owner;  // the unique name that owns the player's name; "" not known yet
    std::optional<MediaPlayerInfo> info;  // as last read; none when it never answered
    bool stale = true;                    // to be read (again) at the next look
  };
  // Owned by the watcher, made in open_media_watcher and iterated only while pushed through
  // UsingContext.
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  std::map<std::string, Player> players;  // by bus name
  bool listed = false;                    // the players already on the bus are known
  bool signalled = false;                 // a signal came since the last look

  // Order matters: unsubscribing first stops new callbacks from reaching this object, then the
  // connection is closed, then the context is drained.
  ~MediaWatcher() {
    if (connection) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      // Signals queued before the unsubscription hold the context: let them go (GDBus no
      // longer calls back for them).
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    if (context) g_main_context_unref(context);
  }
};

namespace {

// While alive, the watcher's context is the calling thread's default: replies to the calls
// made and signals subscribed meanwhile come to it, and only its owner iterates it.
struct UsingContext {
  GMainContext* context;
  explicit UsingContext(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
  ~UsingContext() { g_main_context_pop_thread_default(context); }
};

// Marks stale each player whose known owner equals the sender. If none matches, every player with
// an unknown owner is marked instead, since the sender can't be matched to a name yet.
void mark_stale_by_owner(MediaWatcher& w, const char* sender) {
  bool found = false;
  for (auto& [name, p] : w.players)
    if (sender && p.owner == sender) p.stale = found = true;
  // A signal from an owner not learnt yet: every player whose owner is unknown.
  if (!found)
    for (auto& [name, p] : w.players)
      if (p.owner.empty()) p.stale = true;
  w.signalled = true;
}

void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer data) {
  auto& w = *static_cast<MediaWatcher*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  // Parameters of any other shape are ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!g_str_has_prefix(name, kPrefix)) return;
  // An empty new owner means the name was released, so the player is dropped. Otherwise the player
  // is added or its owner updated, and it is marked to be read at the next look.
  if (!new_owner || !*new_owner) {
    w.players.erase(name);
  } else {
    auto& p = w.players[name];
    p.owner = new_owner;
    p.stale = true;
  }
  w.signalled = true;
}

void on_player_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant*, gpointer data) {
  mark_stale_by_owner(*static_cast<MediaWatcher*>(data), sender);
}

// Calls `method` on each target at once and waits for every reply (or its time-out). The
// replies come back in the targets' order, null for a failed call.
std::vector<GVariant*> call_all(MediaWatcher& w, const std::vector<std::string>& targets,
                                const char* interface, const char* path, const char* method,
                                const std::vector<GVariant*>& arguments, const GVariantType* type,
                                int timeout_ms) {
  struct Call {
    GVariant* reply = nullptr;
    bool done = false;
  };
  // Expects one argument per target. Slots are fixed before the calls start, so the callback data
  // pointers stay valid.
  std::vector<Call> calls(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    g_dbus_connection_call(
        w.connection, targets[i].c_str(), path, interface, method, arguments[i], type,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          call->done = true;
        },
        &calls[i]);
  // Iterates w.context, which the caller must have pushed, so signals arriving during the wait are
  // dispatched too.
  while (!std::all_of(calls.begin(), calls.end(), [](const Call& c) { return c.done; }))
    g_main_context_iteration(w.context, TRUE);
  std::vector<GVariant*> replies;
  for (auto& c : calls) replies.push_back(c.reply);
  return replies;
}

// Learns the players already on the bus (signals have been subscribed first, so none that
// joins meanwhile is missed).
std::expected<void, std::string> list_players(MediaWatcher& w, int timeout_ms) {
  auto replies = call_all(w, {"org.freedesktop.DBus"}, "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "ListNames", {nullptr}, G_VARIANT_TYPE("(as)"),
                          timeout_ms);
  // There is only one target, so replies has exactly one element.
  if (!replies[0]) return std::unexpected("The session bus didn't list its names");
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(replies[0], "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name))
    if (g_str_has_prefix(name, kPrefix)) w.players[name].stale = true;
  g_variant_iter_free(iter);
  g_variant_unref(replies[0]);
  w.listed = true;
  return {};
}

}  // namespace

// Subscribes before anything is listed; listing waits for the first watched_media_players call.
// The raw pointer given as signal user data stays valid because the destructor unsubscribes first.
std::expected<std::shared_ptr<MediaWatcher>, std::string> open_media_watcher(int timeout_ms) {
  auto w = std::make_shared<MediaWatcher>();
  w->context = g_main_context_new();
  UsingContext using_context(w->context);
  auto connection = connect_session_bus(w->context, timeout_ms);
  // On failure the watcher is destroyed holding only its context.
  if (!connection) return std::unexpected(connection.error());
  w->connection = *connection;
  // Players joining and leaving: arg0, the name, in the org.mpris.MediaPlayer2 namespace.
  w->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      w->connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      on_name_owner_changed, w.get(), nullptr));
  // A player's properties changing (arg0, the interface, is the player's) and its seeks.
  w->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      w->connection, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath,
      kPlayer, G_DBUS_SIGNAL_FLAGS_NONE, on_player_signal, w.get(), nullptr));
  // Seeked signals from any sender on the player interface and path.
  w->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      w->connection, nullptr, kPlayer, "Seeked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_player_signal, w.get(), nullptr));
  return w;
}

// True when there is no connection or the bus has closed it.
bool media_watcher_closed(MediaWatcher& watcher) {
  return !watcher.connection || g_dbus_connection_is_closed(watcher.connection);
}

std::expected<std::vector<MediaPlayerInfo>, std::string> watched_media_players(MediaWatcher& w,
                                                                               int timeout_ms) {
  // Drains pending events first so that signals already queued update the players before anything
  // is read.
  UsingContext using_context(w.context);
  while (g_main_context_iteration(w.context, FALSE)) {
  }
  // Cleared before the calls, so a signal that arrives during them leaves it set and the next wait
  // returns at once.
  w.signalled = false;
  if (!w.listed) {
    // After a failed listing, listed stays false and the next call tries again.
    if (auto listed = list_players(w, timeout_ms); !listed) return std::unexpected(listed.error());
  }
  // The owners not known yet and the players to read, each asked once, all at once.
  std::vector<std::string> unowned, stale;
  for (auto& [name, p] : w.players) {
    if (p.owner.empty()) unowned.push_back(name);
    if (p.stale) stale.push_back(name);
  }
  if (!unowned.empty()) {
    std::vector<GVariant*> arguments;
    for (auto& name : unowned) arguments.push_back(g_variant_new("(s)", name.c_str()));
    auto replies = call_all(w, std::vector<std::string>(unowned.size(), "org.freedesktop.DBus"),
                            "org.freedesktop.DBus", "/org/freedesktop/DBus", "GetNameOwner",
                            arguments, G_VARIANT_TYPE("(s)"), timeout_ms);
    for (std::size_t i = 0; i < unowned.size(); ++i) {
      if (!replies[i]) continue;
      const gchar* owner = nullptr;
      g_variant_get(replies[i], "(&s)", &owner);
      // The owner is set only if the player still exists and no NameOwnerChanged set it during the
      // call, since that signal is newer.
      if (auto it = w.players.find(unowned[i]); it != w.players.end() && it->second.owner.empty())
        it->second.owner = owner;
      g_variant_unref(replies[i]);
    }
  }
  if (!stale.empty()) {
    std::vector<GVariant*> arguments;
    for (std::size_t i = 0; i < stale.size(); ++i) arguments.push_back(g_variant_new("(s)", kPlayer));
    // Cleared before asking, so a signal that arrives during GetAll marks the player stale again
    // and it is re-read next time.
    for (auto& name : stale)
      if (auto it = w.players.find(name); it != w.players.end()) it->second.stale = false;
    auto replies = call_all(w, stale, "org.freedesktop.DBus.Properties", kPath, "GetAll", arguments,
                            G_VARIANT_TYPE("(a{sv})"), timeout_ms);
    for (std::size_t i = 0; i < stale.size(); ++i) {
      auto it = w.players.find(stale[i]);
      // Gone while it was asked (its reply, if any, is of no use), or silent: left out.
      if (it != w.players.end()) {
        // A player that didn't answer loses its last info and drops out of the result until it
        // answers again.
        if (replies[i]) it->second.info = parse_player(stale[i], replies[i]);
        else it->second.info.reset();
      }
      if (replies[i]) g_variant_unref(replies[i]);
    }
  }
  // Results come in bus-name order, from the map.
  std::vector<MediaPlayerInfo> out;
  for (auto& [name, p] : w.players)
    if (p.info) out.push_back(*p.info);
  return out;
}

// Returns true at once if a signal has come since the last look. Otherwise it iterates until a
// signal comes or wait_ms passes; a negative wait_ms waits with no limit. The timer is destroyed
// before returning, so its callback can't reach the local flag afterwards.
bool wait_for_media_signal(MediaWatcher& w, int wait_ms) {
  UsingContext using_context(w.context);
  if (w.signalled) return true;
  bool timed_out = false;
  GSource* timer = nullptr;
  if (wait_ms >= 0) {
    timer = g_timeout_source_new(static_cast<guint>(wait_ms));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, w.context);
  }
  while (!w.signalled && !timed_out) g_main_context_iteration(w.context, TRUE);
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return w.signalled;
}

}  // namespace platform
