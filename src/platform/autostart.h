// The "start with the desktop session" entry: an XDG autostart .desktop file that starts this
// executable with "--hidden" at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace bw {

inline constexpr const char* kAutostartRefused = "Windows didn't accept the start-up entry";

// on: writes the entry (replacing one that is there) through a temporary file and a rename;
// fails with kAutostartRefused when it cannot be written, or "{} (os error {})" when the
// executable's path cannot be found. off: removes the entry; an entry that is not there counts as
// removed, one that stays fails with "{} (os error {})". Touches no program state.
Status set_autostart_entry(bool on);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, or ~/.config/autostart/... when that variable
// is unset, empty or relative. No value when neither gives an absolute folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value that starts `executable` hidden: the path quoted and escaped by the desktop
// entry rules, then " --hidden".
std::string autostart_exec_value(std::string_view executable);

}  // namespace bw
