// Which calls the page may make: the host's built-in "plugin:<plugin>|<command>" names from the
// table resolved from the window's capability, and the program's own commands only from the
// program's own origin in window "main". No GTK here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace bw {

struct Grant {
  std::vector<std::string> window_patterns;  // label patterns ("*" and "?" as in shell globs)
  bool local = true;                         // only calls from the program's own origin
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>> allowed;  // full command name -> grants
  std::map<std::string, std::vector<Grant>> denied;
};

// Where a call comes from.
struct CallSource {
  std::string window_label;
  bool app_origin = false;  // the page is served from the program's own origin
};

// Resolves the capability (identifier, windows, local, permissions) against the default sets.
// Throws on malformed data: both texts are fixed, so that is a build fault.
PermissionTable resolve_permissions(std::string_view capability_json,
                                    std::string_view default_sets_json);

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Success when the call may run; the refusal text otherwise.
Status check_call(const PermissionTable& table, std::string_view command, const CallSource& source);

}  // namespace bw
