/*
 * Checks the permission table the program builds at start, and check_call's rules. A plugin
 * command is allowed only by a grant for its exact name, the calling window and the program's own
 * origin, and a denied entry overrides a grant. A command without the plugin: prefix needs no
 * grant, but it fails from another window or another origin.
 */
#include "host/permissions.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/app_context.h"
#include "host/page_assets.h"

namespace bw {
namespace {

// The table of the program's own capability, as the program builds it at start.
const PermissionTable& program_permissions() {
  // The table is built once, on first use, and shared by every test; DeniedEntriesWinOverGrants
  // changes only a copy.
  static const PermissionTable table = build_app_context(page_asset_table()).permissions;
  return table;
}

TEST(Permissions, TheCapabilityResolvesToTheDefaultSets) {
  const PermissionTable& table = program_permissions();
  // There are ninety-two allowed names and none denied. Each has one grant, limited to window main
  // and to local calls.
  EXPECT_EQ(table.allowed.size(), 92u);
  EXPECT_TRUE(table.denied.empty());
  for (const auto& [name, grants] : table.allowed) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(grants[0].local) << name;
  }
}

struct CallCase {
  std::string command;
  std::string window;
  bool app_origin;
  bool allowed;
};

TEST(Permissions, CallsAreCheckedByNameWindowAndOrigin) {
  // Names must match exactly, so a different case or a trailing space is refused. Plugin commands
  // outside the granted set, such as the app exit or dialog calls, are refused too.
  const std::vector<CallCase> cases = {
      {"plugin:app|version", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:tray|set_tooltip", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:app|exit", "main", true, false},
      {"plugin:app|default_window_icon", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|confirm", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:App|version", "main", true, false},
      {"plugin:app|version ", "main", true, false},
      // The grant names window "main" and the program's own origin only.
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main", false, false},
      // The program's own commands need no grant, but only the program's page may call them.
      {"state", "main", true, true},
      {"check_update", "main", true, true},
      {"no_such_command", "main", true, true},
      {"state", "main", false, false},
      {"add_notes", "other", true, false},
  };
  for (const CallCase& c : cases) {
    Status s = check_call(program_permissions(), c.command, CallSource{c.window, c.app_origin});
    EXPECT_EQ(s.ok(), c.allowed) << c.command << " from " << c.window << " " << c.app_origin;
    if (!s.ok()) {
      // A refusal carries the same message shape in every case, naming the command exactly as it
      // was called.
      EXPECT_EQ(s.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(Permissions, DeniedEntriesWinOverGrants) {
  PermissionTable table = program_permissions();
  // The pattern m* matches window main, so this deny covers the very call the grant allows, while
  // the other app command keeps its grant.
  table.denied["plugin:app|version"].push_back(Grant{{"m*"}, true});
  EXPECT_FALSE(check_call(table, "plugin:app|version", {"main", true}).ok());
  EXPECT_TRUE(check_call(table, "plugin:app|name", {"main", true}).ok());
}

}  // namespace
}  // namespace bw
