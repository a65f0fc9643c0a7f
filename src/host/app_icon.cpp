/*
 * Decodes the compiled-in PNG icons into tightly packed RGBA copies with gdk-pixbuf, makes them
 * GTK's default window icons, and writes them out as an icon theme folder.
 * load_default_window_icon produces the vector that both other functions take. Each WindowIcon
 * keeps a span of its embedded PNG, so the theme files are the original bytes rather than
 * re-encoded pixels. A file that already holds those exact bytes is left untouched, and the others
 * are replaced through replace_file_atomically.
 */
#include "host/app_icon.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_info.h"
#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "host/embedded_file.h"

namespace bw {
namespace {

// The copy outside the theme: trays that find only it scale it, down from twice the usual size.
constexpr int kUnthemedSize = 64;

// close runs even when write failed, and both must succeed. Only 8-bit RGB images are kept. The
// pixbuf from get_pixbuf belongs to the loader, so unreffing the loader frees it, and only the
// alpha copy needs its own unref.
std::optional<WindowIcon> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<WindowIcon> icon;
  if (decoded != nullptr && gdk_pixbuf_get_colorspace(decoded) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(decoded) == 8) {
    // A copy with four channels, whether or not the file had alpha.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    if (rgba != nullptr) {
      WindowIcon& out = icon.emplace();
      out.width = gdk_pixbuf_get_width(rgba);
      out.height = gdk_pixbuf_get_height(rgba);
      out.png = png;
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
      // Rows are copied one at a time because the rowstride can exceed width * 4. A 3-pixel-wide
      // icon packs 12 bytes per row whatever its stride.
      const std::size_t row = static_cast<std::size_t>(out.width) * 4;
      out.rgba.reserve(row * static_cast<std::size_t>(out.height));
      for (int y = 0; y < out.height; ++y) {
        const guint8* from = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        out.rgba.insert(out.rgba.end(), from, from + row);
      }
      g_object_unref(rgba);
    }
  }
  g_object_unref(loader);
  return icon;
}

// Compares sizes through fstat first, so a file of another length, or anything that is not a
// regular file, is a mismatch without reading. A read that ends early or fails also counts as
// different; EINTR is retried.
bool holds_bytes(const std::filesystem::path& file, std::string_view bytes) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
    return false;
  }
  std::string content(bytes.size(), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return content == bytes;
}

bool write_if_different(const std::filesystem::path& file, std::span<const unsigned char> png) {
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  // The short-circuit rewrites the file only when its bytes differ, with mode 0644.
  return holds_bytes(file, bytes) || replace_file_atomically(file, bytes, 0644);
}

}  // namespace

std::vector<WindowIcon> load_default_window_icon() {
  std::vector<WindowIcon> icon;
  for (const EmbeddedFile& file : app_icon_files()) {
    if (std::optional<WindowIcon> size = decode_png(file.data)) icon.push_back(std::move(*size));
  }
  return icon;
}

// The stride width * 4 matches the packed rgba. g_bytes_new copies the pixels and the pixbuf takes
// its own reference to them, so the GBytes is released at once. After handing the list to GTK, the
// list and our references are released; GTK keeps its own.
void set_default_window_icon(const std::vector<WindowIcon>& icon) {
  GList* list = nullptr;
  for (const WindowIcon& size : icon) {
    GBytes* bytes = g_bytes_new(size.rgba.data(), size.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size.width,
                                                  size.height, size.width * 4);
    g_bytes_unref(bytes);
    if (pixbuf != nullptr) list = g_list_append(list, pixbuf);
  }
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

bool write_icon_theme_folder(const std::filesystem::path& folder,
                             const std::vector<WindowIcon>& icon) {
  const std::string file_name = std::string(kIconName) + ".png";
  bool all_written = true;
  const WindowIcon* unthemed = nullptr;
  // Each write runs before `&& all_written`, so one failure does not stop the remaining files.
  for (const WindowIcon& size : icon) {
    const std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
    all_written =
        write_if_different(folder / "hicolor" / dimensions / "apps" / file_name, size.png) &&
        all_written;
    // Takes the first size, then moves to each later one while the current pick is narrower than
    // 64. With sizes 16, 32, 64 and 128, this picks 64. If every size is smaller, it ends on the
    // last one.
    if (unthemed == nullptr || unthemed->width < kUnthemedSize) unthemed = &size;
  }
  if (unthemed != nullptr) {
    all_written = write_if_different(folder / file_name, unthemed->png) && all_written;
  }
  return all_written;
}

}  // namespace bw
