// Media players through MPRIS on the D-Bus session bus.
#include <algorithm>
#include <memory>
#include <vector>

#include <gio/gio.h>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr int kTimeoutMs = 5000;

std::string take_message(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

struct BusUnref {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Bus = std::unique_ptr<GDBusConnection, BusUnref>;

// A connection of its own for each use: the shared one would end the process when the bus
// goes away, and a button press is rare enough to connect afresh.
std::expected<Bus, std::string> session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_message(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return std::unexpected(take_message(error));
  return Bus(bus);
}

// 0 playing, 1 paused, 2 anything else (stopped, or no answer).
int status_rank(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kPlayer, "PlaybackStatus"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (!reply) return 2;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  int rank = 2;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
    std::string status = g_variant_get_string(inner, nullptr);
    rank = status == "Playing" ? 0 : status == "Paused" ? 1 : 2;
  }
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return rank;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> current_media_player() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      &error);
  if (!reply) return std::unexpected(take_message(error));
  std::vector<std::string> players;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name))
    if (g_str_has_prefix(name, kPrefix)) players.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  std::sort(players.begin(), players.end());
  std::optional<std::string> best;
  int best_rank = 3;
  for (const auto& player : players) {
    int rank = status_rank(bus->get(), player);
    if (rank < best_rank) {
      best = player;
      best_rank = rank;
      if (rank == 0) break;
    }
  }
  return best;
}

std::expected<void, std::string> media_player_call(const std::string& player, const char* method) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus->get(), player.c_str(), kPath, kPlayer, method,
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kTimeoutMs, nullptr, &error);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace platform
