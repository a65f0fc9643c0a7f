/* A bare WebKitGTK browser that WebKitWebDriver can drive: one window, one web view, nothing
 * stored between runs. The page tests load the page files in it from a local test server.
 *
 *   page_browser [--width N] [--height N]
 *   page_browser --read-clipboard TARGET   (what another program gets of the clipboard)
 *
 * WebKitWebDriver starts it with WEBKIT_INSPECTOR_SERVER set; the automation session then asks
 * for the web view through "create-web-view". */
#include <gtk/gtk.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

typedef struct {
  GtkWidget* window;
  WebKitWebView* view;
} Browser;

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  return ((Browser*)data)->view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "page_browser");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

/* Said on stderr (the tests' process log), so that a lost session tells why. */
static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded the memory limit"
                        : "was ended";
  fprintf(stderr, "page_browser: the web process %s\n", why);
}

/* The driver closes the view when its session ends; the browser ends with it. */
static void on_close(WebKitWebView* view, gpointer data) {
  gtk_main_quit();
}

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer data) {
  gtk_main_quit();
  return FALSE;
}

/* Writes the clipboard's content as TARGET (e.g. "text/html") to stdout, as a program other than
 * the browser reads it; 1 when the clipboard has none. */
static int read_clipboard(const char* target) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
  if (!data) return 1;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  fwrite(bytes, 1, length > 0 ? (size_t)length : 0, stdout);
  gtk_selection_data_free(data);
  return 0;
}

int main(int argc, char** argv) {
  int width = 560, height = 720;         /* the program's window size */
  mallopt(M_MMAP_THRESHOLD, 128 * 1024); /* as the program's window process does */
  if (argc == 3 && strcmp(argv[1], "--read-clipboard") == 0) {
    gtk_init(&argc, &argv);
    return read_clipboard(argv[2]);
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--width") == 0)
      width = atoi(argv[++i]);
    else if (strcmp(argv[i], "--height") == 0)
      height = atoi(argv[++i]);
  }
  gtk_init(&argc, &argv);

  Browser browser = {0};
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &browser);

  browser.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", TRUE, NULL));
  WebKitSettings* settings = webkit_web_view_get_settings(browser.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(browser.view, "close", G_CALLBACK(on_close), &browser);
  g_signal_connect(browser.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   NULL);

  browser.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(browser.window), width, height);
  g_signal_connect(browser.window, "delete-event", G_CALLBACK(on_delete), &browser);
  gtk_container_add(GTK_CONTAINER(browser.window), GTK_WIDGET(browser.view));
  gtk_widget_show_all(browser.window);
  /* The window takes the keyboard focus, as a window the user works in has it: without a window
   * manager nobody else gives it, and the page's :focus styles need it. */
  gtk_widget_grab_focus(GTK_WIDGET(browser.view));
  gtk_window_present(GTK_WINDOW(browser.window));

  gtk_main();
  return 0;
}
