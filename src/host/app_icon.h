// The program's icon: PNGs drawn at build time from config/icons/icon.svg and compiled in. Every
// window and dialog shows it, and the tray shows the same image through icon files of our own.
#pragma once

#include <filesystem>
#include <vector>

#include "host/app_context.h"

namespace bw {

// Decodes every compiled-in size. A size that does not decode is left out, so the result may be
// empty; that is never an error.
std::vector<WindowIcon> load_default_window_icon();

// Makes the icons the default of every window and dialog, those there already and those to come.
void set_default_window_icon(const std::vector<WindowIcon>& icon);

// Writes the icons under `folder` as an icon theme folder holds them, under the name kIconName:
// hicolor/<n>x<n>/apps/<name>.png for every size, and <name>.png at the top for lookups outside
// a theme. Files that already hold the same bytes are left alone; the others are replaced whole.
// False when any file could not be written.
bool write_icon_theme_folder(const std::filesystem::path& folder,
                             const std::vector<WindowIcon>& icon);

}  // namespace bw
