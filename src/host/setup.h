// Set-up: runs once on the main thread when the window exists (hidden) and before the loop
// handles any event. Brings up the log, the watchdog, the data, the phone link, the workers,
// the tray, and shows the window unless started with "--hidden".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/host.h"

namespace bw {

// The data folder: the application data folder, else the private temporary fallback.
std::filesystem::path resolve_data_dir();

// Whether any argument, the program's path included, is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// A failure ends the program (the tray could not be built).
Status setup_app(Host& host);

}  // namespace bw
