// For tests: an MPRIS player of the test's own on the session bus, exported with GIO from a
// thread of its own, whose properties the test sets and whose method calls it records. Like
// a real player it signals its changes: PropertiesChanged for the status and the metadata,
// Seeked when the position jumps (`set` with `quiet` keeps them to itself). A player made
// with `answers` false takes calls and never replies.
#pragma once
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_mpris {

// The test thread calls set, read_count and recorded while the player's own thread serves bus
// calls, so lock guards props, calls and reads between the two. The constructor returns only after
// run has tried to join the bus, so ok is settled by then.
struct FakePlayer {
  struct Props {
    std::string status = "Stopped";
    std::string title;
    std::vector<std::string> artists;
    std::int64_t length_us = 0;
    std::string art_url;
    std::int64_t position_us = 0;
  };

  std::mutex lock;
  Props props;
  std::vector<std::string> calls;
  // on_get counts only reads of PlaybackStatus, so a GetAll, which fetches every property, adds
  // one and a lone Position read adds none.
  int reads = 0;  // times its properties were read (one a GetAll)
  bool answers = true;
  // Only the player's thread touches held, in on_call_silent and run, so it goes without the lock;
  // each entry keeps a reference until run's loop ends.
  std::vector<GDBusMethodInvocation*> held;  // calls a silent player never answers

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;
  std::atomic<bool> ready{false};
  bool ok = false;

  // Joins the bus named by DBUS_SESSION_BUS_ADDRESS as org.mpris.MediaPlayer2.<suffix>.
  explicit FakePlayer(const std::string& suffix, bool answers_calls = true) : answers(answers_calls) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The thread captures this, so the player must outlive it; leave, called by the destructor,
    // joins it first.
    thread = std::thread([this, suffix] { run("org.mpris.MediaPlayer2." + suffix); });
    while (!ready) std::this_thread::yield();
  }

  ~FakePlayer() {
    leave();
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Leaves the bus (the player quits).
  void leave() {
    // After a join the thread is no longer joinable, so a second leave, or the destructor's call
    // after one, does nothing.
    if (!thread.joinable()) return;
    // The loop runs on another thread, so the quit is queued on the player's own context; run then
    // closes the connection, which drops the bus name, and watchers see the player go.
    g_main_context_invoke(context, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    thread.join();
  }

  void set(const Props& p, bool quiet = false) {
    // The new props are stored under the lock before any signal goes out, so a reader woken by the
    // signal already gets them; with quiet, or with no connection, only the stored values change.
    Props before;
    {
      std::lock_guard guard(lock);
      before = props;
      props = p;
    }
    if (quiet || !connection) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(p.status.c_str()));
    g_variant_builder_add(&changed, "{sv}", "Metadata", metadata(p));
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &changed, nullptr));
    // Seeked goes out only when the position differs from the previous props: going from 5'000'000
    // to 60'000'000 sends both signals, which is why the seek case may cost the watcher two reads.
    if (p.position_us != before.position_us)
      emit("org.mpris.MediaPlayer2.Player", "Seeked", g_variant_new("(x)", p.position_us));
  }
  int read_count() {
    std::lock_guard guard(lock);
    return reads;
  }
  std::vector<std::string> recorded() {
    std::lock_guard guard(lock);
    return calls;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.mpris.MediaPlayer2.Player'>"
      "<method name='Previous'/><method name='PlayPause'/><method name='Next'/>"
      "<property name='PlaybackStatus' type='s' access='read'/>"
      "<property name='Metadata' type='a{sv}' access='read'/>"
      "<property name='Position' type='x' access='read'/>"
      "</interface></node>";

  void run(const std::string& name) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A connection of its own rather than a shared one gives each fake player its own bus client,
    // so leaving closes just this player.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address)
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (error) g_error_free(error);
    if (connection) {
      // The vtables are static because GIO keeps the pointer for as long as the object stays
      // registered.
      static const GDBusInterfaceVTable silent = {on_call_silent, nullptr, nullptr, {}};
      static const GDBusInterfaceVTable answering = {on_call, on_get, nullptr, {}};
      guint id = g_dbus_connection_register_object(connection, "/org/mpris/MediaPlayer2",
                                                   node->interfaces[0],
                                                   answers ? &answering : &silent, this, nullptr,
                                                   nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // ok needs both the registered object and a reply to RequestName within 5000 ms.
      ok = id != 0 && reply;
      if (reply) g_variant_unref(reply);
    }
    // ready is set even when no connection was made, so the constructor never hangs; the caller
    // checks ok instead.
    ready = true;
    g_main_loop_run(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    // The held calls are dropped unanswered only after the connection is closed.
    for (auto* i : held) g_object_unref(i);
    held.clear();
    g_main_context_pop_thread_default(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePlayer*>(data);
    {
      std::lock_guard guard(self->lock);
      // Calls are recorded in arrival order, so recorded() gives {"Previous", "PlayPause", "Next"}
      // for those three actions.
      self->calls.emplace_back(method);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // With no property getter, Properties calls come here too: keep them unanswered.
  static void on_call_silent(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<FakePlayer*>(data);
    self->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
  }

  void emit(const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/mpris/MediaPlayer2", interface, signal,
                                  parameters, nullptr);
    // The flush lets the signal leave before set returns, so a test can wait for it right away.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  static GVariant* metadata(const Props& p) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                          g_variant_new_object_path("/org/mpris/MediaPlayer2/Track/1"));
    // The title is left out only when it is empty and the status is Stopped; playing("") still
    // sends an empty title.
    if (!p.title.empty() || p.status != "Stopped")
      g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(p.title.c_str()));
    if (!p.artists.empty()) {
      std::vector<const char*> names;
      for (const auto& a : p.artists) names.push_back(a.c_str());
      g_variant_builder_add(&b, "{sv}", "xesam:artist",
                            g_variant_new_strv(names.data(), static_cast<gssize>(names.size())));
    }
    // A zero length, as for a live stream, sends no mpris:length at all.
    if (p.length_us) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(p.length_us));
    if (!p.art_url.empty())
      g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(p.art_url.c_str()));
    return g_variant_builder_end(&b);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakePlayer*>(data);
    std::lock_guard guard(self->lock);
    const Props& p = self->props;
    std::string_view name = property;
    if (name == "PlaybackStatus") {
      ++self->reads;
      return g_variant_new_string(p.status.c_str());
    }
    if (name == "Position") return g_variant_new_int64(p.position_us);
    // Any other name is Metadata, the one remaining property in kXml.
    return metadata(p);
  }
};

}  // namespace testing_mpris
