// The program's icon as compiled in: every size decodes to the drawing, in RGBA, and the icon
// folder the tray reads holds the same files.
#include "host/app_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/scoped_temp_dir.h"
#include "host/embedded_file.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bytes(std::span<const unsigned char> png) {
  return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

fs::path themed_file(const fs::path& folder, int size) {
  const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
  return folder / "hicolor" / dimensions / "apps" / "com.vantle.brindlewick.pc.png";
}

Rgba pixel(const WindowIcon& icon, double x64, double y64) {
  // A point of the 64 x 64 drawing, in the pixel that covers it at this size.
  const int x = static_cast<int>(x64 * icon.width / 64);
  const int y = static_cast<int>(y64 * icon.height / 64);
  const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

TEST(AppIcon, EverySizeDecodesToTheDrawing) {
  const std::vector<WindowIcon> icon = load_default_window_icon();
  std::vector<int> sizes;
  for (const WindowIcon& size : icon) {
    sizes.push_back(size.width);
    EXPECT_EQ(size.height, size.width);
    EXPECT_EQ(size.rgba.size(), static_cast<std::size_t>(size.width) * size.height * 4);
  }
  ASSERT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  // Spots that lie wholly inside one part of the drawing at every size, so each pixel there is
  // that part's colour: red first and alpha last tell RGBA from the other orders.
  struct Spot {
    const char* what;
    double x, y;
    Rgba colour;
  } spots[] = {{"top band", 29, 11, {0xff, 0x5a, 0x4a, 255}},
               {"note sheet", 22, 48, {0xff, 0xf1, 0xef, 255}},
               {"dark disc", 41, 57, {0x0e, 0x0b, 0x0b, 255}}};
  for (const WindowIcon& size : icon) {
    EXPECT_EQ(pixel(size, 2, 2).a, 0) << "outside the drawing at " << size.width;
    for (const Spot& spot : spots) {
      const Rgba got = pixel(size, spot.x, spot.y);
      EXPECT_TRUE(std::abs(got.r - spot.colour.r) <= 2 && std::abs(got.g - spot.colour.g) <= 2 &&
                  std::abs(got.b - spot.colour.b) <= 2 && got.a == 255)
          << spot.what << " at " << size.width << ": " << int(got.r) << "," << int(got.g) << ","
          << int(got.b) << "," << int(got.a);
    }
  }

  // The context carries the same icon.
  EXPECT_EQ(build_app_context(page_asset_table()).default_icon.size(), icon.size());
}

TEST(AppIcon, TheIconFolderHoldsEverySizeAndIsMendedWhereItDiffers) {
  ScopedTempDir dir;
  const fs::path folder = dir.path() / "icons";
  const std::vector<WindowIcon> icon = load_default_window_icon();
  ASSERT_EQ(icon.size(), 7u);

  ASSERT_TRUE(write_icon_theme_folder(folder, icon));
  for (const WindowIcon& size : icon) {
    EXPECT_EQ(read_file(themed_file(folder, size.width)), bytes(size.png)) << size.width;
  }
  // The copy outside the theme is the 64 px one.
  EXPECT_EQ(read_file(folder / "com.vantle.brindlewick.pc.png"), bytes(icon[4].png));

  // The next start leaves a file that is right as it is, and replaces one that is not.
  auto inode = [](const fs::path& p) {
    struct stat s {};
    return ::stat(p.c_str(), &s) == 0 ? s.st_ino : 0;
  };
  const auto kept = inode(themed_file(folder, 16));
  std::ofstream(themed_file(folder, 32), std::ios::trunc) << "cut short";
  ASSERT_TRUE(write_icon_theme_folder(folder, icon));
  EXPECT_EQ(inode(themed_file(folder, 16)), kept);
  EXPECT_EQ(read_file(themed_file(folder, 32)), bytes(icon[2].png));

  // A folder where a file belongs is reported; every other size is still written, and nothing
  // half-written is left beside the blocked one.
  fs::remove_all(folder);
  fs::create_directories(themed_file(folder, 48) / "inside");
  EXPECT_FALSE(write_icon_theme_folder(folder, icon));
  EXPECT_EQ(read_file(themed_file(folder, 256)), bytes(icon[6].png));
  EXPECT_EQ(std::distance(fs::directory_iterator(themed_file(folder, 48).parent_path()), {}), 1);

  // No icon: nothing to write.
  fs::remove_all(folder);
  EXPECT_TRUE(write_icon_theme_folder(folder, {}));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace bw
