// Media players through MPRIS on the D-Bus session bus.
#include <algorithm>
#include <memory>
#include <vector>

#include <gio/gio.h>

#include "platform/platform.h"

namespace platform {

struct MediaBus {
  GDBusConnection* connection = nullptr;
  ~MediaBus() {
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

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
  GMainContext* context = g_main_context_new();
  LocalContext() { g_main_context_push_thread_default(context); }
  ~LocalContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  template <class Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(context, TRUE);
  }
};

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
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) f(std::string_view(key), value);
}

// The reply of Properties.GetAll on the player interface.
MediaPlayerInfo parse_player(std::string name, GVariant* reply) {
  MediaPlayerInfo info;
  info.name = std::move(name);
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

std::expected<std::shared_ptr<MediaBus>, std::string> open_media_bus(int timeout_ms) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_message(error));
  struct Wait {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } wait;
  LocalContext local;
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
  g_source_attach(timer, local.context);
  local.run_until([&] { return wait.done; });
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  if (!wait.connection) return std::unexpected(take_message(wait.error));
  auto bus = std::make_shared<MediaBus>();
  bus->connection = wait.connection;
  return bus;
}

bool media_bus_closed(MediaBus& bus) {
  return !bus.connection || g_dbus_connection_is_closed(bus.connection);
}

std::expected<std::vector<MediaPlayerInfo>, std::string> read_media_players(MediaBus& bus,
                                                                            int timeout_ms) {
  GError* error = nullptr;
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
  std::vector<Call> calls(names.size());
  LocalContext local;
  for (std::size_t i = 0; i < names.size(); ++i)
    g_dbus_connection_call(
        bus.connection, names[i].c_str(), kPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kPlayer), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          call->done = true;
        },
        &calls[i]);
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

std::expected<void, std::string> media_player_call(MediaBus& bus, const std::string& player,
                                                   const char* method, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.connection, player.c_str(), kPath, kPlayer,
                                                method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace platform
