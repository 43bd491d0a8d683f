// The baseline of the window benchmark (run.sh): a bare GTK 3 window of the program's size with a
// WebKitGTK web view that loads a one-line page. On the first finished load it prints
// "load-finished-ms N" to stderr, measured as the program's opt-in start-up trace measures it
// (src/host/gtk/gtk_window.cpp, KV_TRACE_STARTUP=1), then stays alive until it is killed or its
// window is closed.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process_clock.h"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool traced = false;
  if (event != WEBKIT_LOAD_FINISHED || traced) return;
  traced = true;
  std::fprintf(stderr, "load-finished-ms %.0f\n", kv::platform::ms_since_process_start());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 720);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><p>bare web view</p></body></html>",
                            nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
