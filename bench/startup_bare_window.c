// The floor for bench_startup: a bare GTK 3 window holding one WebKitGTK 4.1 view, the same size
// as the program's window. It loads a tiny page from its own scheme; the page posts one script
// message at load, and on that message this opens (and closes) the folder named on the command
// line, which is what the bench watches for. Then it idles until it is ended. With --hidden the
// window is realized but never shown, as the program's is when it starts hidden.
//
//   bench_startup_bare_window [--hidden] FOLDER
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>bare</title></head><body>"
    "<script>window.webkit.messageHandlers.loaded.postMessage(\"loaded\");</script>"
    "</body></html>";

static const char* signal_folder;

static void serve_page(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void on_loaded_message(WebKitUserContentManager* manager, gpointer result, gpointer unused) {
  (void)manager;
  (void)result;
  (void)unused;
  int fd = open(signal_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer unused) {
  (void)window;
  (void)event;
  (void)unused;
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char** argv) {
  const gboolean hidden = argc == 3 && strcmp(argv[1], "--hidden") == 0;
  if (argc != 2 && !hidden) {
    fprintf(stderr, "usage: %s [--hidden] FOLDER\n", argv[0]);
    return 2;
  }
  signal_folder = argv[argc - 1];
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::loaded", G_CALLBACK(on_loaded_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "loaded");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 720);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  if (hidden) {
    gtk_widget_show(view);
    gtk_widget_realize(window);
  } else {
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}
