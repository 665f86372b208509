// The start-up benchmark's reference: a bare GTK window with one WebKitGTK view that shows
// the embedded front end from the same scheme and asset table as zindo-desktop, and nothing
// else. Arguments: <url> <width> <height> <marker file>. Once the page has loaded, the next
// painted frame appends "first frame painted" to the marker file, as zindo-desktop logs it.
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "desktop/config/assets.hpp"

namespace {

namespace config = zindo::desktop::config;

const char* marker = nullptr;

// The page's files as the desktop serves them, with their media type and no other header.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto r =
      config::serve_asset(config::embedded_assets(), webkit_uri_scheme_request_get_uri(request),
                          config::kAppOrigin, std::nullopt);
  const std::string* type = r.header("Content-Type");
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(r.body.size()),
                                   type ? type->c_str() : nullptr);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_first_frame(GtkWidget*, GdkFrameClock*, gpointer) {
  int fd = ::open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    static const char line[] = "first frame painted\n";
    [[maybe_unused]] ssize_t w = ::write(fd, line, sizeof line - 1);
    ::close(fd);
  }
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool painted = false;
  if (event == WEBKIT_LOAD_FINISHED && !painted) {
    painted = true;
    gtk_widget_add_tick_callback(GTK_WIDGET(view), on_first_frame, nullptr, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !gtk_init_check(&argc, &argv)) return 2;
  marker = argv[4];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(),
                                         on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "zindo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "zindo");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
