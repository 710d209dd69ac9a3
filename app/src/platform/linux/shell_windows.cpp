// Windows of the shell: build, place, show, input shape, focus; monitors.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/linux/shell.h"

namespace platform {

namespace {

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  auto& windows = shell::get().windows;
  auto it = windows.find(*label);
  if (it != windows.end() && it->second.window == widget) windows.erase(it);
}

void apply_input(GdkWindow* gdk, const std::optional<InputBox>& box) {
  cairo_region_t* region = cairo_region_create();  // empty: the pointer passes through
  if (box) {
    cairo_rectangle_int_t r{static_cast<int>(box->x), static_cast<int>(box->y),
                            static_cast<int>(box->w + 0.999), static_cast<int>(box->h + 0.999)};
    cairo_region_union_rectangle(region, &r);
  }
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

// Window managers copy the input shape to their frame only when it changes after they took
// the window (openbox does), so the shape is set again once the window is mapped.
gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = shell::find_window(*static_cast<std::string*>(data));
  if (w && w->window == widget && w->input)
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) apply_input(gdk, *w->input);
  return FALSE;
}

// What fitting a framed window to the work area needs: whether its size is fixed (the hints
// follow the new size), the size it asked for and the part of the screen it keeps clear of.
// Each change of the window fits it again until it is seen inside with its frame: the window
// manager may place it (keeping it on the screen at the size it had) after the map, and may take
// a move and the resize that goes with it one at a time. Without a frame told, only for a while
// after the map (a window manager without frames never tells); with one, a few requests at most
// (one that won't place it inside isn't fought).
struct Fit {
  bool fixed = false;
  int width = 0, height = 0;
  std::optional<Area> keep_clear;
  bool settled = false;
  gint64 mapped_at = 0;
  int framed_requests = 0;
  int asked_w = 0, asked_h = 0;
};
constexpr gint64 kFrameWaitUs = 5'000'000;
constexpr int kMaxFramedRequests = 8;

// The work area of the monitor under the pointer, where GTK centres a new window; logical
// pixels. False when there is no monitor.
bool work_area_at_pointer(GtkWidget* window, GdkRectangle& area) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  return area.width > 0 && area.height > 0;
}

// What the work area leaves below a part of the screen that lies across its top (physical
// pixels, as `clear` is; one above the work area counts from the area's top); the whole area
// when that part doesn't reach into it or would leave too little.
GdkRectangle below(GdkRectangle area, const std::optional<Area>& clear, int scale) {
  if (!clear || scale < 1) return area;
  int left = clear->x / scale, top = clear->y / scale;
  int right = left + clear->width / scale, bottom = top + clear->height / scale;
  // The island keeps to the top of the work area: one above it there (its place below a top
  // panel comes with the watchdog's first pass, after a window opened at the start) will be
  // there in a moment.
  if (top < area.y && bottom > top) {
    bottom += area.y - top;
    top = area.y;
  }
  bool across = left < area.x + area.width && right > area.x && top <= area.y + area.height / 2 &&
                bottom > area.y;
  if (!across || area.y + area.height - bottom < area.height / 2) return area;
  area.height -= bottom - area.y;
  area.y = bottom;
  return area;
}

void set_size(GtkWidget* window, int width, int height, bool fixed) {
  if (fixed) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_set_size_request(view, width, height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_resize(GTK_WINDOW(window), width, height);
}

// A resized view draws nothing until its web process has drawn the page at the new size; a
// window painted meanwhile shows the screen below for a frame or more, or the old frame cut to
// the new size. The X server keeps the window's pixels through the resize (its bit gravity), so
// its painting is held until the view has a frame of the page at the size it now has, whatever
// the page drew in it (a page hidden on purpose draws nothing), or for at most kHoldFramesUs.
// Looked at every 4 ms.
struct HeldFrames {
  GdkWindow* gdk = nullptr;  // a reference each
  GtkWidget* view = nullptr;
  int height = 0;            // the view's new height
  gint64 since = 0;
};
constexpr gint64 kHoldFramesUs = 5'000'000;  // a web process that draws no frame meanwhile
// Larger than any frame of the island's page, logical pixels.
constexpr double kFrameBound = 4096;

// The size of the page's newest frame the view has, logical pixels: the part of an unclipped
// surface that drawing the view covers (a frame covers its size whatever the page put in it,
// and the view draws the frame it has at that frame's size). Drawing takes the web process's
// newest frame, as a paint of the window would, so the next one can come.
std::pair<int, int> frame_size(GtkWidget* view) {
  cairo_rectangle_t bounds{0, 0, kFrameBound, kFrameBound};
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &bounds);
  cairo_t* cr = cairo_create(surface);
  // The view's own drawing, without the clip to its allocation that gtk_widget_draw adds.
  gboolean stop = FALSE;
  g_signal_emit_by_name(view, "draw", cr, &stop);
  cairo_destroy(cr);
  double x = 0, y = 0, width = 0, height = 0;
  cairo_recording_surface_ink_extents(surface, &x, &y, &width, &height);
  cairo_surface_destroy(surface);
  return {static_cast<int>(std::lround(x + width)), static_cast<int>(std::lround(y + height))};
}

constexpr char kHeldKey[] = "quellstow-held-frames";  // the window's hold, while there is one

gboolean release_held_frames(gpointer data) {
  auto* held = static_cast<HeldFrames*>(data);
  bool gone = !gtk_widget_get_realized(held->view);
  gint64 waited = g_get_monotonic_time() - held->since;
  bool drawn = false;
  if (!gone && gtk_widget_get_allocated_height(held->view) == held->height) {
    auto [width, height] = frame_size(held->view);
    // Within a pixel: the covered part is taken in whole pixels around the frame.
    drawn = std::abs(width - gtk_widget_get_allocated_width(held->view)) <= 1 &&
            std::abs(height - held->height) <= 1;
  }
  if (!gone && !drawn && waited < kHoldFramesUs) return G_SOURCE_CONTINUE;
  // Tests read when and why the hold ended.
  if (shell::get().config.automation)
    std::fprintf(stderr, "A resized window held its painting %lld ms, to %d px high: %s.\n",
                 static_cast<long long>(waited / 1000), held->height,
                 drawn ? "the page drew at that size" : gone ? "the view went" : "no frame came");
  g_object_set_data(G_OBJECT(held->gdk), kHeldKey, nullptr);
  gdk_window_thaw_updates(held->gdk);
  if (!gone) gdk_window_invalidate_rect(held->gdk, nullptr, TRUE);
  g_object_unref(held->gdk);
  g_object_unref(held->view);
  delete held;
  return G_SOURCE_REMOVE;
}

void hold_frames_through_resize(GtkWidget* window, GtkWidget* view, int height) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !view) return;
  // One hold a window: a resize asked for while one is held (back before the last one came)
  // moves its aim.
  if (auto* held = static_cast<HeldFrames*>(g_object_get_data(G_OBJECT(gdk), kHeldKey))) {
    held->height = height;
    held->since = g_get_monotonic_time();
    return;
  }
  if (!gtk_widget_get_mapped(window) || gdk_window_get_height(gdk) == height) return;
  gdk_window_freeze_updates(gdk);
  auto* held = new HeldFrames{GDK_WINDOW(g_object_ref(gdk)), GTK_WIDGET(g_object_ref(view)), height,
                              g_get_monotonic_time()};
  g_object_set_data(G_OBJECT(gdk), kHeldKey, held);
  g_timeout_add(4, release_held_frames, held);
}

// Once mapped, the window manager's frame is known: a framed window that sticks out of the
// work area shrinks by what sticks out (never below what it asked for when that fits) and is
// centred in it. Its page scrolls inside.
gboolean fit_frame(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* fit = static_cast<Fit*>(data);
  if (event && event->type == GDK_MAP) {
    fit->settled = false;
    fit->mapped_at = g_get_monotonic_time();
    fit->framed_requests = 0;
    fit->asked_w = fit->asked_h = 0;
  } else if (fit->settled || fit->mapped_at == 0 || !gtk_widget_get_mapped(widget)) {
    return FALSE;
  }
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkRectangle area, frame;
  if (!gdk || !work_area_at_pointer(widget, area)) return FALSE;
  area = below(area, fit->keep_clear, gtk_widget_get_scale_factor(widget));
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  int border_w = std::max(0, frame.width - width), border_h = std::max(0, frame.height - height);
  bool framed = border_w > 0 || border_h > 0;
  if (framed ? fit->framed_requests >= kMaxFramedRequests
             : g_get_monotonic_time() - fit->mapped_at > kFrameWaitUs) {
    fit->settled = true;
    return FALSE;
  }
  int fit_w = std::min(fit->width, area.width - border_w);
  int fit_h = std::min(fit->height, area.height - border_h);
  if (fit_w < 1 || fit_h < 1) return FALSE;
  bool inside = frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
                frame.y + frame.height <= area.y + area.height;
  if (width != fit_w || height != fit_h) {
    // The size first, the move once it has come: a window manager keeps a moved window on the
    // screen at the size it has then, which may leave it higher than asked.
    if (fit->asked_w == fit_w && fit->asked_h == fit_h) return FALSE;  // its configure is to come
    fit->asked_w = fit_w;
    fit->asked_h = fit_h;
    if (framed) ++fit->framed_requests;
    set_size(widget, fit_w, fit_h, fit->fixed);
    return FALSE;
  }
  if (inside) {
    // In place with its frame: this fit is the last one.
    if (framed) fit->settled = true;
    return FALSE;
  }
  if (framed) ++fit->framed_requests;
  gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - fit_w - border_w) / 2,
                  area.y + (area.height - fit_h - border_h) / 2);
  return FALSE;
}

// The page's view for a window: transparent with the window, not loading yet.
WebKitWebView* view_for(const WindowPlan& want) {
  WebKitWebView* view = shell::make_view(want.label);
  if (want.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    // WebKit's software drawing repaints the changed part of a see-through page over what
    // was there without clearing it first: a shrinking view leaves its old pixels behind and
    // half-transparent shadows add up to black. Its composited drawing clears every frame.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  }
  return view;
}

void load_page(WebKitWebView* view, const WindowPlan& want) {
  std::string uri = shell::get().config.scheme + "://localhost/" + want.page;
  webkit_web_view_load_uri(view, uri.c_str());
}

// The view preloaded for this plan, if any (the caller gets our reference); one made for
// another page or transparency is dropped.
WebKitWebView* take_preloaded(const WindowPlan& want) {
  auto& preloaded = shell::get().preloaded;
  auto it = preloaded.find(want.label);
  if (it == preloaded.end()) return nullptr;
  shell::Shell::Preloaded early = std::move(it->second);
  preloaded.erase(it);
  if (early.page == want.page && early.transparent == want.transparent) return early.view;
  gtk_widget_destroy(GTK_WIDGET(early.view));
  g_object_unref(early.view);
  return nullptr;
}

WindowId xid_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<WindowId>(GDK_WINDOW_XID(gdk));
}

}  // namespace

std::expected<WindowId, std::string> create_window(App* app, const WindowPlan& want) {
  auto& s = shell::get();
  if (!s.context) return std::unexpected("the shell isn't running");
  if (shell::find_window(want.label))
    return std::unexpected("a window labelled " + want.label + " already exists");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), want.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), want.label.c_str());
  if (want.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), want.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), want.resizable);
  // A framed window asks for no more than the work area of the monitor it opens on (a small
  // screen, or a large scale factor); once its frame is known it fits again (fit_frame).
  int width = want.width, height = want.height;
  GdkRectangle area;
  bool placed = false;
  if (want.decorated && work_area_at_pointer(window, area)) {
    area = below(area, want.keep_clear, gtk_widget_get_scale_factor(window));
    width = std::min(width, area.width);
    height = std::min(height, area.height);
    if (want.centered && want.keep_clear) {
      gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2,
                      area.y + (area.height - height) / 2);
      placed = true;
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (!want.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  }
  if (want.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (want.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (want.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  }
  if (!want.maximizable && !want.resizable) {
    // A fixed size already keeps the window manager from maximizing it.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (want.centered && !placed) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitWebView* preloaded = take_preloaded(want);
  WebKitWebView* view = preloaded ? preloaded : view_for(want);
  gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (preloaded) g_object_unref(preloaded);  // the window holds it now
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), new std::string(want.label),
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        GConnectFlags(0));

  // The island lives as long as the program: a close request from the window manager (Alt+F4
  // while it has the focus for a typed answer, WM_DELETE_WINDOW) is refused.
  if (want.label == "island") g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

  g_signal_connect_data(window, "map-event", G_CALLBACK(on_map), new std::string(want.label),
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        GConnectFlags(0));
  if (want.decorated) {
    auto* fit = new Fit{!want.maximizable && !want.resizable, want.width, want.height, want.keep_clear};
    g_signal_connect_data(window, "map-event", G_CALLBACK(fit_frame), fit,
                          [](gpointer p, GClosure*) { delete static_cast<Fit*>(p); }, GConnectFlags(0));
    // The frame may come after the map (a busy window manager): its arrival moves the window.
    g_signal_connect(window, "configure-event", G_CALLBACK(fit_frame), fit);
    g_signal_connect(window, "property-notify-event", G_CALLBACK(fit_frame), fit);
  }
  s.windows[want.label] = shell::Window{want.label, window, view, s.next_serial++, std::nullopt};
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  if (!preloaded) load_page(view, want);
  if (want.visible) gtk_widget_show(window);
  WindowId id = xid_of(window);
  if (!id) {
    gtk_widget_destroy(window);
    return std::unexpected("the window has no X11 window (Quellstow needs an X11 session)");
  }
  return id;
}

void preload_window_page(App*, const WindowPlan& want) {
  auto& s = shell::get();
  if (!s.context || s.preloaded.contains(want.label) || shell::find_window(want.label)) return;
  WebKitWebView* view = view_for(want);
  g_object_ref_sink(view);
  load_page(view, want);
  s.preloaded[want.label] = shell::Shell::Preloaded{view, want.page, want.transparent};
}

std::optional<WindowId> window_id(App*, std::string_view label) {
  auto* w = shell::find_window(label);
  if (!w) return std::nullopt;
  WindowId id = xid_of(w->window);
  if (!id) return std::nullopt;
  return id;
}

std::expected<void, std::string> show_window(App*, std::string_view label) {
  auto* w = shell::find_window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  gtk_widget_show(w->window);
  return {};
}

std::expected<void, std::string> hide_window(App*, std::string_view label) {
  auto* w = shell::find_window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  gtk_widget_hide(w->window);
  return {};
}

bool present_window(App*, std::string_view label) {
  auto* w = shell::find_window(label);
  if (!w) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  gtk_window_present_with_time(GTK_WINDOW(w->window), gtk_get_current_event_time());
  return true;
}

void destroy_window(App*, std::string_view label) {
  if (auto* w = shell::find_window(label)) gtk_widget_destroy(w->window);
}

std::expected<void, std::string> move_window(App*, std::string_view label, int x, int y) {
  auto* w = shell::find_window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  int scale = gtk_widget_get_scale_factor(w->window);
  if (scale < 1) scale = 1;
  gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  return {};
}

std::expected<void, std::string> resize_window(App*, std::string_view label, int width, int height) {
  auto* w = shell::find_window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  if (width < 1 || height < 1)
    return std::unexpected("no window is " + std::to_string(width) + "x" + std::to_string(height));
  // GTK gives a window the user can't resize its view's natural size, which a page gives as its
  // contents' (as tall as the window, for a page of the window's height): it would never shrink.
  // The window's size hints keep it fixed instead.
  gtk_window_set_resizable(GTK_WINDOW(w->window), TRUE);
  hold_frames_through_resize(w->window, GTK_WIDGET(w->view), height);
  set_size(w->window, width, height, true);
  return {};
}

std::expected<void, std::string> set_input_region(App*, std::string_view label,
                                                  std::optional<InputBox> box) {
  auto* w = shell::find_window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return std::unexpected("the window isn't realized");
  w->input = box;
  apply_input(gdk, box);
  return {};
}

void set_focusable(App*, std::string_view label, bool on) {
  if (auto* w = shell::find_window(label)) {
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), on);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), on);
  }
}

void focus_window(App*, std::string_view label) {
  if (auto* w = shell::find_window(label)) {
    gtk_window_present_with_time(GTK_WINDOW(w->window), gtk_get_current_event_time());
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
  }
}

std::optional<Monitor> primary_monitor(App*) {
  auto& s = shell::get();
  std::lock_guard guard(s.monitors_lock);
  if (s.monitors.empty()) return std::nullopt;
  return s.monitors.front();
}

}  // namespace platform
