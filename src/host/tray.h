// The tray icon and its two-item menu. Trays on Linux give no left-click event: a click opens
// the menu, whose first item opens the window; a middle click opens the window directly.
#pragma once

#include <string_view>

#include "core/result.h"
#include "host/host.h"

namespace bw {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "Brindlewick - ready for your phone";
inline constexpr const char* kTrayOpenText = "Open Brindlewick";
inline constexpr const char* kTrayQuitText = "Quit (the phone can't send until it runs again)";

// Builds the menu and the icon and keeps them for the life of the process. Without a tray host
// the icon simply does not show; the program runs on.
Status build_tray(Host& host);

// "open" shows the window; "quit" ends the program; any other id does nothing.
void on_tray_menu(Host& host, std::string_view id);

}  // namespace bw
