// Files compiled into the program: the page (Brotli streams), the fixed configuration and the
// program's icon.
#pragma once

#include <span>
#include <string_view>

namespace bw {

struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> data;
};

// The five page files under their keys ("/index.html", ...), each one Brotli stream.
std::span<const EmbeddedFile> page_asset_table();

// config/app.json, config/capabilities/main-capability.json, config/permissions/core-default.json
// under those relative names, as plain text.
std::span<const EmbeddedFile> config_files();

// The program's icon as PNG files, one per size, keyed by the size in pixels ("16", "24", ...
// "256"), smallest first.
std::span<const EmbeddedFile> app_icon_files();

}  // namespace bw
