// The shell's loop, web context, page serving and the page's command and event channel.
#include "platform/linux/shell.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/linux/web_extension.h"
#include "platform/self.h"

namespace platform {
namespace shell {

Shell& get() {
  static Shell* instance = new Shell;  // lives as long as the process
  return *instance;
}

Window* find_window(std::string_view label) {
  auto& s = get();
  auto it = s.windows.find(label);
  return it == s.windows.end() ? nullptr : &it->second;
}

namespace {

constexpr const char* kHandler = "quellstow";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
  return true;
}

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void release_freed_memory_soon();

// Every event but `hotkey` is the newest state of something, so emits of one event to one
// window are coalesced: at most one script per event and window is in the page's hands at a
// time, at most the newest payload waits behind it, and deliveries of one slot are
// kDeliveryGap apart at least. A page slower than the emits then costs nothing but skipped intermediate states,
// instead of a backlog that grows without bound, and a burst of emits makes the page take in
// 20 states a second, not hundreds (each one garbage for its collector to catch up with).
// Presses (`hotkey`) are never merged: each waits in line, one in the page's hands at a time.
namespace {

constexpr auto kDeliveryGap = std::chrono::milliseconds(50);

// A `hotkey` is a press, not a state: each one reaches the page, in order.
bool merges_payloads(std::string_view event) { return event != "hotkey"; }

struct EventSlot {
  std::deque<std::string> waiting;  // the newest state alone, or every press not handed over
  bool posted = false;               // a flush is queued on the main loop
  int in_flight = 0;                 // scripts handed to pages, not yet finished
  std::chrono::steady_clock::time_point sent{};  // the last delivery
};
using SlotKey = std::pair<std::string, std::string>;  // window label ("" = all), event
std::mutex slots_lock;
std::map<SlotKey, EventSlot>& slots() {
  static auto* s = new std::map<SlotKey, EventSlot>;
  return *s;
}

void flush_slot(const SlotKey& key);

// The slots lock is held and the slot has a payload, no flush queued and nothing in flight:
// queues the flush, at once or when the gap since the last delivery has passed.
void schedule_flush(const SlotKey& key, EventSlot& slot) {
  slot.posted = true;
  auto wait = slot.sent + kDeliveryGap - std::chrono::steady_clock::now();
  if (wait <= decltype(wait)::zero()) {
    post([key] { flush_slot(key); });
    return;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), run_posted,
                     new std::function<void()>([key] { flush_slot(key); }), free_posted);
}

void script_finished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SlotKey> key(static_cast<SlotKey*>(data));
  // A failed call (page gone or reloading) counts as finished too.
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  std::lock_guard guard(slots_lock);
  EventSlot& slot = slots()[*key];
  --slot.in_flight;
  if (slot.in_flight == 0 && !slot.waiting.empty() && !slot.posted) schedule_flush(*key, slot);
}

// Main thread: hands the newest payload of the slot to its windows.
void flush_slot(const SlotKey& key) {
  std::string payload;
  {
    std::lock_guard guard(slots_lock);
    EventSlot& slot = slots()[key];
    slot.posted = false;
    if (slot.waiting.empty() || slot.in_flight > 0) return;
    payload = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    slot.sent = std::chrono::steady_clock::now();
  }
  release_freed_memory_soon();
  // The payload goes to the page as a text argument that the page reads with JSON.parse: a
  // large list spelled into the script as a literal would be compiled as code at every
  // delivery, which costs the web process far more time and memory.
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
    payload = replace_invalid_utf8(payload);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(key.second.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  static constexpr std::string_view kDeliver =
      "const receive = window.__QUELLSTOW_RECEIVE__; if (receive) receive.event(name, JSON.parse(payload));";
  for (auto& [label, w] : get().windows) {
    if (!key.first.empty() && label != key.first) continue;
    {
      std::lock_guard guard(slots_lock);
      ++slots()[key].in_flight;
    }
    webkit_web_view_call_async_javascript_function(
        w.view, kDeliver.data(), static_cast<gssize>(kDeliver.size()), arguments, nullptr, nullptr,
        nullptr, script_finished, new SlotKey(key));
  }
  g_variant_unref(arguments);
}

}  // namespace

// Pages get the bridge before any of their own script runs.
std::string bridge_script(std::string_view label) {
  return R"JS((() => {
  if (window.__QUELLSTOW_RECEIVE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quellstow;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  Object.defineProperty(window, "__QUELLSTOW_RECEIVE__", { value: Object.freeze({
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.cb(payload); } catch (e) { console.error(e); }
      }
    },
  }) });
  window.__QUELLSTOW__ = {
    label: )JS" + js_string(label) + R"JS(,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined || args === null ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = { cb };
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
})();)JS";
}

bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  std::string prefix = get().config.scheme + "://";
  return uri && std::string_view(uri).starts_with(prefix);
}

void answer(std::string label, std::uint64_t serial, std::int64_t id,
            std::expected<std::string, std::string> result) {
  auto* w = find_window(label);
  if (!w || w->page_serial != serial) return;  // the page that asked is gone
  std::string script = "window.__QUELLSTOW_RECEIVE__ && window.__QUELLSTOW_RECEIVE__.reply(" +
                       std::to_string(id) + ", " + (result ? "true, " + *result : "false, " + js_string(result.error())) + ")";
  evaluate(w->view, script);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  auto* w = find_window(*label);
  if (!w || !own_page(w->view)) return;  // only our own pages may call the program
  JSCValue* value = webkit_javascript_result_get_js_value(js);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The strict reader takes the page's text as it came: its depth rule refuses deep nesting
  // with an error (one level for the message, so that `args` may nest 128 levels).
  auto message = json::read(text, {.max_depth = 129});
  g_free(text);
  if (!message || !message->is_object()) return;
  const json::Value* id_value = json::field(*message, "id");
  const std::string* cmd = json::text_field(*message, "cmd");
  if (!id_value || !id_value->is_number_integer() || !cmd) return;
  std::int64_t id = id_value->get<std::int64_t>();
  std::uint64_t serial = w->page_serial;
  std::string window_label = w->label;
  auto done = std::make_shared<std::atomic<bool>>(false);
  ShellCall call;
  call.window = window_label;
  call.name = *cmd;
  auto args = message->find("args");
  call.args = args != message->end() ? std::move(*args) : json::Value::object();
  call.respond = [window_label, serial, id, done](std::expected<std::string, std::string> result) {
    if (done->exchange(true)) return;  // exactly one answer
    post([=] { answer(window_label, serial, id, result); });
  };
  if (get().config.on_command) get().config.on_command(std::move(call));
}

// Starting up leaves this process's heap with far more freed memory than it goes on using (the
// toolkit's, WebKit's and set-up's passing allocations), and the page frees much as sessions
// come and go: once the pages have gone quiet (10 s after a page has loaded or after the last
// event handed to a page), this process and the web processes (through their extension, when
// it is there) give their free pages back to the system. One timer at a time, armed only by
// activity: an idle program never wakes for it.
constexpr auto kQuietBeforeRelease = std::chrono::seconds(10);
std::chrono::steady_clock::time_point last_page_activity{};

gboolean release_if_quiet(gpointer) {
  auto quiet_at = last_page_activity + kQuietBeforeRelease;
  auto now = std::chrono::steady_clock::now();
  if (now < quiet_at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(quiet_at - now).count();
    g_timeout_add(static_cast<guint>(ms), release_if_quiet, nullptr);
    return G_SOURCE_REMOVE;
  }
  last_page_activity = {};
  malloc_trim(0);
  webkit_web_context_send_message_to_all_extensions(
      get().context, webkit_user_message_new(web_extension::kGiveBackFreedMemory, nullptr));
  return G_SOURCE_REMOVE;
}

// Main thread.
void release_freed_memory_soon() {
  bool armed = last_page_activity != std::chrono::steady_clock::time_point{};
  last_page_activity = std::chrono::steady_clock::now();
  if (!armed) g_timeout_add_seconds(kQuietBeforeRelease.count(), release_if_quiet, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) release_freed_memory_soon();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto* w = find_window(*static_cast<std::string*>(data))) w->page_serial = get().next_serial++;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string prefix = get().config.scheme + "://";
    std::string_view u = uri ? uri : "";
    if (u.starts_with(prefix) || u == "about:blank") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);  // the windows show our own page only
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no browser menu in the island or the settings
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  auto& s = get();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  if (s.config.serve) file = s.config.serve(path ? path : "/");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s isn't one of the page's files",
                                path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // These headers replace every other, so the content type goes in here as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  if (!file->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", file->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  for (const char* label : {"island", "settings"})
    if (auto* w = find_window(label)) return w->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quellstow");
  webkit_application_info_set_version(info, 0, 5, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_monitors_changed(GdkScreen*, gpointer) { refresh_monitors(); }

// How this process and the web processes are to run, set before anything of WebKit starts
// (they inherit the environment; a value the user set stays):
// - Skia rasterises the page's layers on the CPU, on the web process's own thread, instead of
//   through GL (on a desktop without a GPU driver, llvmpipe): a third less memory in the web
//   process, no painting threads, and far less CPU a frame. The layers are still composited (GL), which the
//   see-through island needs for clean pixels.
// - Two malloc arenas a process, instead of eight a core: the threads of a mostly idle
//   program don't need an arena each, and every arena keeps freed memory of its own. This
//   process read its environment long ago, so it is told directly.
// - In the web processes, blocks of 256 KiB and more come from the system and go back to it
//   when freed (glibc would otherwise raise that bound to the largest block freed, up to
//   32 MiB): a layer's pixels (750 KiB for the whole island) and the buffers of its first
//   drawing don't stay behind in the heap. A few MiB less after a start.
// - No memory-pressure monitor in this process: it reads the system's memory figures every
//   few seconds for the web processes' sake; without it they measure their own footprint
//   against the limit set in create_shell, every 30 s.
// - WebKit's own allocator (bmalloc on libpas) hands its work to the system's malloc
//   (Malloc=1): libpas keeps a scavenger thread in each process that wakes ten times a second
//   for as long as anything was allocated in the last 10 s, and the processes of a mostly idle
//   island allocate a little now and then (an event for the page, the page's clock): the
//   network process then woke ten times a second for as long as a session worked, and this
//   process in bursts after each event, its main thread spinning on the scavenger's lock.
//   System malloc returns memory as the rules above say. The page is the program's own (no
//   other origin may load), so the hardening that comes with libpas (the Gigacage) is not
//   needed for it.
void set_footprint_environment() {
  setenv("Malloc", "1", 0);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "0", 0);
  if (!std::getenv("MALLOC_ARENA_MAX")) setenv("MALLOC_ARENA_MAX", "2", 1);
  setenv("MALLOC_MMAP_THRESHOLD_", "262144", 0);
  keep_little_freed_memory();
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

}  // namespace

std::expected<void, std::string> deliver_coalesced(std::string_view label, std::string_view event,
                                                   std::string payload) {
  SlotKey key{std::string(label), std::string(event)};
  {
    std::lock_guard guard(slots_lock);
    EventSlot& slot = slots()[key];
    if (merges_payloads(event)) slot.waiting.clear();
    slot.waiting.push_back(std::move(payload));
    if (slot.posted || slot.in_flight > 0) return {};  // waits for its turn
    schedule_flush(key, slot);
  }
  return {};
}


void refresh_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> list;
  if (display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      int scale = gdk_monitor_get_scale_factor(m);
      list.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                      static_cast<double>(scale)});
    };
    if (primary) add(primary);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m != primary) add(m);
    }
  }
  std::lock_guard guard(get().monitors_lock);
  get().monitors = std::move(list);
}

// Set up per view: the bridge script with the window's label and the command channel.
WebKitWebView* make_view(const std::string& label) {
  auto& s = get();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* held_label = new std::string(label);
  g_signal_connect_data(content, (std::string("script-message-received::") + kHandler).c_str(),
                        G_CALLBACK(on_script_message), held_label,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  std::string script = bridge_script(label);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation",
                                            s.config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("QUELLSTOW_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // What the page doesn't use, so the web process neither sets it up nor keeps it in memory:
  // media, audio, WebGL, WebRTC, storage, the back-forward cache (the page never navigates),
  // site quirks.
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  // Two small pages: software drawing keeps the web process about 60 MiB smaller (a see-through
  // window asks for composited drawing instead: see create_window).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* load_label = new std::string(label);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), load_label,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        GConnectFlags(0));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

}  // namespace shell

std::expected<App*, std::string> create_shell(ShellConfig config) {
  auto& s = shell::get();
  if (s.app) return std::unexpected("the shell is already running");
  shell::set_footprint_environment();
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "can't open the display";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  g_set_prgname("quellstow");
  g_set_application_name("Quellstow");
  // An X error on the toolkit's own connection ends the program under GDK's rule (exit status
  // 1): a window another client destroyed, or one that went while GTK or WebKit still drew to
  // it, would take the program down. One trap for the connection's whole life takes every
  // error that no inner trap takes (GTK's and WebKit's own traps keep theirs), as the X11
  // layer does on its connections. Losing the X server stays fatal.
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_error_trap_push(display);
  s.config = std::move(config);

  // The web processes' memory limit: past a third of it they let go of their caches, past
  // half of it of all they can; the island's page stays far below it unless a flood of
  // sessions fills it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 256);  // MiB
  s.context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // The web processes' extension, beside the program (the build folder, the installed
  // version's folder); without it the web processes keep their freed heap, nothing more.
  if (auto program = own_executable_path()) {
    auto folder = std::filesystem::path(*program).parent_path() / web_extension::kFolder;
    webkit_web_context_set_web_extensions_directory(s.context, folder.c_str());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_web_context_register_uri_scheme(s.context, s.config.scheme.c_str(), shell::serve_request,
                                         nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, s.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.config.scheme.c_str());
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (s.config.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(shell::on_automation_started),
                     nullptr);
  }

  if (s.config.icon && s.config.icon->width > 0) {
    auto& icon = *s.config.icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4, nullptr,
                                                 nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  shell::refresh_monitors();
  g_signal_connect(gdk_screen_get_default(), "monitors-changed",
                   G_CALLBACK(shell::on_monitors_changed), nullptr);

  auto* app = new App;
  app->post = shell::post;
  app->deliver = shell::deliver_coalesced;
  s.app = app;
  return app;
}

int run_shell(App* app, std::function<std::expected<void, std::string>()> setup) {
  auto& s = shell::get();
  auto* boxed = new std::function<void()>([setup = std::move(setup)] {
    if (auto result = setup(); !result) {
      std::fprintf(stderr, "Quellstow couldn't start: %s\n", result.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  });
  // Set-up comes before anything else the loop would handle.
  g_idle_add_full(G_PRIORITY_HIGH, shell::run_posted, boxed, shell::free_posted);
  s.running = true;
  gtk_main();
  s.running = false;
  return s.exit_code.load();
}

bool request_exit(App* app, int code) {
  auto& s = shell::get();
  if (!s.running) return false;
  s.exit_code = code;
  shell::post([] { gtk_main_quit(); });
  return true;
}

}  // namespace platform
