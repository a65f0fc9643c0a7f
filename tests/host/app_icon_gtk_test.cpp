// The program's icon on a real display (run under Xvfb): every window and dialog carries it, and
// the tray icon shows the same image through the icon folder in the data folder.
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "host/app_icon.h"
#include "host/gtk_dialogs.h"
#include "host/tray.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

class AppIconGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
  }
  static bool display_;
};
bool AppIconGtk::display_ = false;

// The sizes in a window's _NET_WM_ICON, which window managers and docks read.
std::vector<int> net_wm_icon_sizes(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<int> sizes;
  if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern("_NET_WM_ICON", FALSE),
                       gdk_atom_intern("CARDINAL", FALSE), 0, 1 << 24, FALSE, &type, &format,
                       &length, &data)) {
    // Format 32 arrives as longs: width, height, then width * height pixels, for each size.
    const long* values = reinterpret_cast<const long*>(data);
    const std::size_t count = static_cast<std::size_t>(length) / sizeof(long);
    for (std::size_t i = 0; i + 1 < count; i += 2 + values[i] * values[i + 1]) {
      EXPECT_EQ(values[i], values[i + 1]);
      sizes.push_back(static_cast<int>(values[i]));
    }
    g_free(data);
  }
  return sizes;
}

TEST_F(AppIconGtk, EveryWindowAndDialogCarriesTheIcon) {
  set_default_window_icon(load_default_window_icon());
  const std::vector<int> all{16, 24, 32, 48, 64, 128, 256};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "Sure?");
  EXPECT_EQ(net_wm_icon_sizes(window), all);
  EXPECT_EQ(net_wm_icon_sizes(dialog), all);
  gtk_widget_destroy(dialog);
  gtk_widget_destroy(window);
}

TEST_F(AppIconGtk, TheTrayShowsTheIconFromTheDataFolder) {
  ScopedTempDir dir;
  Host host;
  host.data_dir = dir.path();
  host.context.default_icon = load_default_window_icon();
  ASSERT_TRUE(build_tray(host).ok());
  AppIndicator* tray = APP_INDICATOR(host.tray);
  EXPECT_STREQ(app_indicator_get_icon(tray), "com.vantle.brindlewick.pc");
  EXPECT_EQ(fs::path(app_indicator_get_icon_theme_path(tray)), dir.path() / "icons");
  EXPECT_TRUE(
      fs::is_regular_file(dir.path() / "icons/hicolor/24x24/apps/com.vantle.brindlewick.pc.png"));

  // Without an icon the tray icon is still made, by name only.
  Host bare;
  bare.data_dir = dir.path() / "bare";
  ASSERT_TRUE(build_tray(bare).ok());
  EXPECT_STREQ(app_indicator_get_icon(APP_INDICATOR(bare.tray)), "com.vantle.brindlewick.pc");
  EXPECT_EQ(app_indicator_get_icon_theme_path(APP_INDICATOR(bare.tray)), nullptr);
  EXPECT_FALSE(fs::exists(bare.data_dir / "icons"));
}

}  // namespace
}  // namespace bw
