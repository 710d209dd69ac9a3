// bare_webview: the floor the benches compare quellstow with. A plain WebKitGTK window made
// the way the island's is, and nothing else: an undecorated 480x400 window at the top centre
// of the screen with an RGBA visual, a transparent page and composited drawing, WebKit's
// defaults otherwise (the scripts give it the environment quellstow sets for its web processes).
//   bare_webview            a static page: a black pill where the island's lies
//   bare_webview --pulse KEYFRAMES
//                           the same pill showing what the island shows for a working session:
//                           the two pulsing arcs (the island's stepped animations: KEYFRAMES is
//                           the page stylesheet's w1 and w2, support/app.sh's pulse_keyframes) and
//                           a clock ticking each whole second
// Built by the bench scripts themselves, with the system's compiler.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

const char* kStaticPage =
    "<html><body style='margin:0;background:transparent'><div style='margin:0 auto;width:120px;"
    "height:28px;background:#000;border-radius:0 0 14px 14px'></div></body></html>";

// The island's pulses (its own keyframes, given on the command line, with the same periods and
// steps) and a clock as its working row has.
const char* kPulsePageHead = R"(<html><head><style>
body { margin: 0; background: transparent; font: 13px sans-serif; color: #fff; }
.pill { margin: 0 auto; width: 340px; height: 34px; background: #000; border-radius: 0 0 17px 17px;
        display: flex; align-items: center; gap: 8px; padding: 0 16px 0 14px; box-sizing: border-box; }
.clock { margin-left: auto; color: #a3a8b0; font-variant-numeric: tabular-nums; }
%s
.w1 { animation: w1 1.4s step-end infinite; }
.w2 { animation: w2 1.4s step-end infinite; }
</style></head><body><div class="pill">
<svg width="18" height="18" viewBox="0 0 18 18" fill="none" stroke="#4ade80" stroke-width="1.8" stroke-linecap="round">
<circle cx="4.5" cy="9" r="1.8" fill="#4ade80" stroke="none"/>
<path class="w1" d="M8 5.5a4.5 4.5 0 0 1 0 7"/><path class="w2" d="M11.5 2.5a9 9 0 0 1 0 13"/></svg>
<b>Bash</b><span>npm test</span><span class="clock" id="clock">0:00</span></div>
<script>
const start = Date.now();
function tick() {
  const s = Math.floor((Date.now() - start) / 1000);
  document.getElementById("clock").textContent = Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  setTimeout(tick, 1000 - (Date.now() - start) % 1000);
}
tick();
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool pulse = argc > 2 && std::strcmp(argv[1], "--pulse") == 0;
  std::string page = kStaticPage;
  if (pulse) {
    page = kPulsePageHead;
    page.replace(page.find("%s"), 2, argv[2]);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 400);
  gtk_window_move(GTK_WINDOW(window), (gdk_screen_get_width(screen) - 480) / 2, 0);
  // As quellstow does: its web and network processes hand WebKit's allocations to the system's
  // malloc, while this process, whose WebKit allocator has started with the web context, keeps
  // its own.
  webkit_web_context_get_default();
  g_setenv("Malloc", "1", FALSE);
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  // Composited drawing, as the see-through island has it.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
}
