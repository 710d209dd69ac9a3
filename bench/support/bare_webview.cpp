// bare_webview: the floor that start_painted.sh compares quellstow with. A plain WebKitGTK
// window, as an application that does nothing else would make it: WebKit's defaults, a
// 480x400 window at the top centre of the screen and a static page whose black pill lies where
// the island's does. Built by start_painted.sh itself, with the system's compiler.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 400);
  gtk_window_move(GTK_WINDOW(window), 720, 0);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<body style='margin:0'><div style='margin:0 auto;width:120px;"
                            "height:28px;background:#000;border-radius:0 0 14px 14px'></div></body>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
}
