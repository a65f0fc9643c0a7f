// The program's entry: the single-instance guard, the application context on its own 8 MiB
// thread, the window host, set-up, and the GTK loop on the main thread.
#pragma once

#include "host/host.h"

namespace bw {

// Returns the process's exit code (0 for a launch handed to the running program).
int app_main(int argc, char** argv);

// Ends the program with exit code 0: the page's storage is written out, then the state lock is
// taken so no save is cut short. Main thread only; does not return.
[[noreturn]] void quit_program(Host& host);

// Ends the program and starts it again with the same arguments after the same steps as Quit.
// Callable from any thread; does not return.
[[noreturn]] void restart_program(Host& host);

}  // namespace bw
