#include "host/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "core/app_info.h"
#include "host/app_icon.h"
#include "host/app_main.h"
#include "host/window.h"

namespace bw {
namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "bw-menu-id"));
  if (id != nullptr) on_tray_menu(*static_cast<Host*>(data), id);
}

GtkWidget* make_item(Host& host, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  if (item == nullptr) return nullptr;
  g_object_set_data_full(G_OBJECT(item), "bw-menu-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &host);
  return item;
}

}  // namespace

Status build_tray(Host& host) {
  GtkWidget* open = make_item(host, "open", kTrayOpenText);
  if (open == nullptr) return fail("can't make the tray menu item \"open\"");
  GtkWidget* quit = make_item(host, "quit", kTrayQuitText);
  if (quit == nullptr) return fail("can't make the tray menu item \"quit\"");
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("can't make the tray menu");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  // Trays take an icon by name, looked up by the tray's own process: the window's icon, written
  // into an icon folder of our own in the data folder, which nothing cleans up while we run.
  // Without those files the name still finds the icon of an installed program.
  const std::filesystem::path icon_folder = host.data_dir / "icons";
  const bool icon_written = !host.context.default_icon.empty() &&
                            write_icon_theme_folder(icon_folder, host.context.default_icon);
  AppIndicator* indicator =
      icon_written
          ? app_indicator_new_with_path(
                kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str())
          : app_indicator_new(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("can't make the tray icon");
  app_indicator_set_icon_full(indicator, kIconName, kTrayTooltip);
  // Trays that show no tooltip show the title.
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  host.tray = G_OBJECT(indicator);
  return Status::success();
}

void on_tray_menu(Host& host, std::string_view id) {
  if (id == "open") {
    show_main_window(host);
  } else if (id == "quit") {
    quit_program(host);
  }
}

}  // namespace bw
