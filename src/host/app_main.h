// The program's entry: the single-instance guard, the application context on its own 8 MiB
// thread, the window host, set-up, and the GTK loop on the main thread.
#pragma once

#include "host/host.h"

namespace bw {

// Returns the process's exit code (0 for a launch handed to the running program).
int app_main(int argc, char** argv);

// Ends the program with exit code 0: the page's storage is written out, then the state is saved
// and its lock kept (save_and_hold_state). Main thread only; does not return.
[[noreturn]] void quit_program(Host& host);

// As the program ends: saves what a failed save left only in memory (and a data file removed
// under the program), naming in the diagnostic log what still cannot be saved, then takes the
// state lock for good, so no save is cut short by the end of the process and none starts after
// it. Nothing before set-up has placed the state.
void save_and_hold_state(Host& host);

// Ends the program and starts it again with the same arguments after the same steps as Quit.
// Callable from any thread; does not return.
[[noreturn]] void restart_program(Host& host);

}  // namespace bw
