// The page's way into the program: the "bridge" script message handler, reachable from the top
// frame only. Each message is checked against the permission table; the host's built-ins answer
// at once; the program's commands run one at a time on the command thread and their replies are
// answered on the main thread.
#pragma once

#include "host/host.h"

namespace bw {

void install_bridge(Host& host, WebKitUserContentManager* content);

}  // namespace bw
