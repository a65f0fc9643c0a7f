/*
 * Builds and checks the table of commands the page may call. resolve_permissions expands each
 * permission named by the capability through the default sets into "plugin:<plugin>|<command>"
 * keys. Each key gets a copy of the capability's single grant, and denied is never filled here.
 * check_call looks at denied grants first, then allowed ones.
 */
#include "host/permissions.h"

#include <fnmatch.h>

#include <nlohmann/json.hpp>

namespace bw {
namespace {

constexpr std::string_view kMainWindow = "main";

// A local grant rejects calls from other origins. A grant with no patterns never matches.
bool grant_matches(const Grant& grant, const CallSource& source) {
  if (grant.local && !source.app_origin) return false;
  for (const std::string& pattern : grant.window_patterns) {
    if (fnmatch(pattern.c_str(), source.window_label.c_str(), 0) == 0) return true;
  }
  return false;
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>>& map,
                       std::string_view command, const CallSource& source) {
  auto it = map.find(std::string(command));
  if (it == map.end()) return false;
  for (const Grant& g : it->second) {
    if (grant_matches(g, source)) return true;
  }
  return false;
}

}  // namespace

PermissionTable resolve_permissions(std::string_view capability_json,
                                    std::string_view default_sets_json) {
  const auto capability = nlohmann::json::parse(capability_json);
  const auto sets = nlohmann::json::parse(default_sets_json);

  Grant grant;
  grant.window_patterns = capability.at("windows").get<std::vector<std::string>>();
  grant.local = capability.at("local").get<bool>();

  PermissionTable table;
  for (const auto& permission : capability.at("permissions")) {
    const std::string name = permission.get<std::string>();
    // A permission is either a set of sets ("core:default") or one plugin's default set.
    const auto& entry = sets.at(name);
    std::vector<std::string> set_names;
    if (entry.is_array()) {
      set_names = entry.get<std::vector<std::string>>();
    } else {
      set_names.push_back(name);
    }
    for (const std::string& set_name : set_names) {
      const auto& set = sets.at(set_name);
      const std::string plugin = set.at("plugin").get<std::string>();
      for (const auto& command : set.at("commands")) {
        std::string full = "plugin:" + plugin + "|" + command.get<std::string>();
        // A command listed by two sets gets the grant twice, which only repeats a check.
        table.allowed[full].push_back(grant);
      }
    }
  }
  return table;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Status check_call(const PermissionTable& table, std::string_view command,
                  const CallSource& source) {
  // Commands without the "plugin:" prefix are the program's own.
  if (!command.starts_with("plugin:")) {
    // The program's own commands need no grant, but only the program's own page in its one
    // window may reach them.
    if (source.app_origin && source.window_label == kMainWindow) return Status::success();
    return fail(acl_refusal(command));
  }
  // Denied is checked before allowed, so a matching deny always wins.
  if (any_grant_matches(table.denied, command, source)) return fail(acl_refusal(command));
  if (any_grant_matches(table.allowed, command, source)) return Status::success();
  return fail(acl_refusal(command));
}

}  // namespace bw
