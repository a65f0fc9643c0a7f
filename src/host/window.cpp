/*
 * Builds the main window and its web view, and serves the page from the program's own URI scheme.
 * create_main_window makes the web context and registers serve_app_scheme for that scheme. It then
 * installs the bridge and the server-origin script, wires the view's signals and loads
 * main_page_uri last. Navigation is held to allowed URIs and new windows are refused. A crashed
 * web process is reloaded after a delay that grows with host.crash_reloads, and each finished load
 * resets that count. Closing only hides the window; show_main_window brings it back. Every
 * callback gets the same Host pointer, so the Host must outlive the view and the window.
 */
#include "host/window.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/maker_server.h"
#include "host/bridge.h"
#include "host/bridge_calls.h"
#include "host/page_assets.h"
#include "host/page_policy.h"

namespace bw {
namespace {

// Answers every request made on the program's scheme. A URI outside the app origin fails with "Not
// found". Any other URI has kAppOrigin's length cut off, and the rest goes to serve_page_request.
// For kAppOrigin followed by "/main.html", the text passed on is "/main.html".
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The substr relies on the origin check above: only a URI that passed it is cut here.
  PageResponse page =
      serve_page_request(host.context.assets, uri.substr(std::string(kAppOrigin).size()));
  // g_bytes_new copies the body, so `page` may go out of scope once this function returns.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  // Every page that is served gets 200 OK. Only the body and content type of the PageResponse are
  // used.
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  // Scripts read the type from the headers (the licences overlay fetches the notices text).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
  // Only the page's own script files run (no inline script, no handler attribute), it reaches
  // no server but the maker's, and it needs no frames: a frame inside it, even a sandboxed one,
  // is nothing but a risk. The user scripts of the bridge are the program's and are not bound.
  if (page.content_type == "text/html" && !host.context.config.csp.empty()) {
    const std::string policy = page_policy(host.context.config.csp, maker_server_origin());
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE means this handler decided; FALSE leaves the decision to WebKit's default. A
// navigation to an allowed URI falls through to the default. A null or refused URI is ignored, and
// so is every new-window request. Response and other decisions keep the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Links, dropped files and scripts never take the page away from the program's origin.
      if (uri == nullptr || !navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // Together with on_create returning null and the setting that stops scripts opening windows,
    // this keeps the program to one view.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Never a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Nothing is reloaded once the program is quitting. Otherwise the reload is scheduled, not done at
// once.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (host.quitting) return;
  // Reload after a pause that grows with repeated crashes, so a page that crashes at once does
  // not spin.
  ++host.crash_reloads;
  // A worked example: the first crash waits 200 ms, the second 400 ms and the fifth 1000 ms. The
  // sixth and every later crash waits 5000 ms, until a finished load sets the count back to 0.
  guint delay_ms = host.crash_reloads > 5 ? 5000 : 200 * host.crash_reloads;
  g_timeout_add(
      delay_ms,
      [](gpointer data) -> gboolean {
        // The quitting flag is checked again because quitting may begin during the delay.
        // G_SOURCE_REMOVE makes the timer fire once.
        Host& host = *static_cast<Host*>(data);
        if (!host.quitting) webkit_web_view_load_uri(host.view, main_page_uri(host).c_str());
        return G_SOURCE_REMOVE;
      },
      &host);
}

// Returning TRUE stops GTK's default handling, which would destroy the window and the view inside
// it.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // the window stays; only the tray's Quit ends the program
}

#ifdef BRINDLEWICK_TEST_BUILD
// The automation session drives the one existing view instead of opening a new one.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Host*>(data)->view;
}

// Gives the automation session the product name and package version, and hooks its view request to
// the existing view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, host.context.config.product_name.c_str());
  webkit_application_info_set_version(info, host.context.package.version.major,
                                      host.context.package.version.minor,
                                      host.context.package.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &host);
}
#endif

// The page learns the maker's server from the program, so one setting moves the phone's address,
// the page's mailbox and idea requests and the updater together.
void give_page_the_server(WebKitUserContentManager* content) {
  // Encoding the origin as JSON yields a quoted JavaScript string literal. With
  // error_handler_t::replace, invalid UTF-8 is replaced rather than throwing.
  const std::string origin = nlohmann::json(maker_server_origin())
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A property that is neither writable nor configurable cannot be changed by page scripts.
  // Injecting at document start sets it before any page script runs.
  const std::string source = "Object.defineProperty(window, \"__bw_server\", {value: " + origin +
                             ", writable: false, configurable: false});";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

// The origin, a slash, and the configured url. For a url of "index.html", this gives kAppOrigin +
// "/index.html". The crash reload uses the same address.
std::string main_page_uri(const Host& host) {
  return std::string(kAppOrigin) + "/" + host.context.config.main.url;
}

void create_main_window(Host& host) {
  const WindowConfig& config = host.context.config.main;

  const std::string data = (host.data_dir / "webview").string();
  const std::string cache = (host.data_dir / "webview-cache").string();
  // An incognito window gets an ephemeral manager and keeps nothing on disk. Otherwise website
  // data and cache live in two folders under data_dir.
  WebKitWebsiteDataManager* manager =
      config.incognito
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr);
  host.web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so this function's reference is dropped.
  g_object_unref(manager);

  // The scheme is registered before the view exists and before the first load. Marking it secure
  // and CORS-enabled lets the page count as a secure origin and be fetched like one.
  webkit_web_context_register_uri_scheme(host.web_context, kAppScheme, serve_app_scheme, &host,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(host.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  bool automated = false;
#ifdef BRINDLEWICK_TEST_BUILD
  // Only a test build lets WebKitWebDriver drive the page; it starts us with this variable set.
  automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  // Automation is allowed only when the driver's variable is present.
  webkit_web_context_set_automation_allowed(host.web_context, automated);
  g_signal_connect(host.web_context, "automation-started", G_CALLBACK(on_automation_started),
                   &host);
#endif

  // The bridge and the server script must be in the content manager before the view is built with
  // it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(host, content);
  give_page_the_server(content);

  // is-controlled-by-automation is a construct-time property, so it has to be passed here, set to
  // the same `automated` value.
  host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web_context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(host.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Developer tools are off, and scripts cannot open windows by themselves.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Channels from 0 to 255 become the 0 to 1 range GDK expects; for example, 255 becomes 1.0.
  GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0,
                     config.background.b / 255.0, config.background.a / 255.0};
  webkit_web_view_set_background_color(host.view, &background);

  // All handlers are connected before the load, so even the first navigation goes through the
  // policy check.
  g_signal_connect(host.view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
  g_signal_connect(host.view, "create", G_CALLBACK(on_create), &host);
  g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &host);
  g_signal_connect(host.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A load that finishes sets the crash count back to 0, so the next crash
                     // waits only 200 ms again.
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Host*>(data)->crash_reloads = 0;
                   }),
                   &host);

  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(host.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // Only the minimum size is enforced; the default size above is just a starting point.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_role(window, config.label.c_str());
  g_signal_connect(host.window, "delete-event", G_CALLBACK(on_delete_event), &host);

  // The window's own background shows before the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  g_snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", config.background.r,
             config.background.g, config.background.b);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(host.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
  gtk_widget_show(GTK_WIDGET(host.view));
  // Realized but not shown: the page loads and its timers run while the window stays hidden.
  gtk_widget_realize(host.window);
  if (config.visible) gtk_widget_show(host.window);

  // The page is loaded last, once the scheme, the scripts, the signals and the window all exist.
  webkit_web_view_load_uri(host.view, main_page_uri(host).c_str());
}

void show_main_window(Host& host) {
  // Before create_main_window has run there is no window, and nothing happens.
  if (host.window == nullptr) return;
  GtkWindow* window = GTK_WINDOW(host.window);
  gtk_widget_show(host.window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

// The launch itself is ignored; the call only shows the window.
void on_second_instance(Host& host, const Launch&) {
  show_main_window(host);
}

}  // namespace bw
