// The commands that wait for a dialog or the network. Each runs on a task of its own and answers
// through the responder when it ends.
#pragma once

#include "commands/dispatch.h"

namespace bw {

inline constexpr const char* kNoUpdateNow = "No update right now";
inline constexpr const char* kUpdateDidNotInstall = "The update didn't install: ";
inline constexpr const char* kAlreadyInstalling = "an update is already being installed";

void new_doc_command(const CommandServices& services, const Responder& responder);
void choose_doc_command(const CommandServices& services, const Responder& responder);

// null when nothing newer is offered, else {"version","notes"}.
void check_update_command(const CommandServices& services, const Responder& responder);
// Checks again, saves the data files, downloads and installs, then restarts the program. At most
// one install runs at a time: two would overwrite the same files.
void install_update_command(const CommandServices& services, const Responder& responder);

}  // namespace bw
