// The end of the desktop session under the running program: its display goes away, or its
// window is destroyed from outside. Either ends the program the way Quit does, saving first.
#pragma once

#include "host/host.h"

namespace bw {

// Main thread, once the window "main" exists. Before set-up has placed the state, the end saves
// nothing.
void end_with_the_session(Host& host);

}  // namespace bw
