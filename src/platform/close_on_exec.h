// Before the program starts itself again with exec: libraries in the process (the web view's
// among them) open descriptors without close-on-exec, and the new image must not inherit them.
#pragma once

namespace bw {

// Marks every descriptor above standard error close-on-exec. Safe to call from any thread.
void close_on_exec_above_stdio();

}  // namespace bw
