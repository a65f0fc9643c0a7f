// The window "main" and its web view: created hidden, serving the page from the program's own
// origin, refusing to leave it, reloading a crashed page, hiding instead of closing.
#pragma once

#include "host/host.h"
#include "platform/single_instance.h"

namespace bw {

// Creates the web context (persistent website data under the data folder), the web view with
// the page's bridge, and the window, hidden, and starts loading the page.
void create_main_window(Host& host);

// Shows the window, restores it when minimized and focuses it; each step may fail quietly.
void show_main_window(Host& host);

// A later launch of the program: bring the window forward; its arguments are not used.
void on_second_instance(Host& host, const Launch& launch);

// The address of the page in the window.
std::string main_page_uri(const Host& host);

}  // namespace bw
