/*
 * Checks page_policy, which fills every {server} placeholder in a configured content security
 * policy with the server origin. An origin that could add a source or a directive is replaced by
 * nothing. A second test checks that the program's configured policy limits scripts, frames and
 * connections to the page itself and the one server origin.
 */
#include "host/page_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "host/app_context.h"
#include "host/page_assets.h"

namespace bw {
namespace {

TEST(PagePolicy, TheServerOriginTakesThePlaceholdersPlaceOrIsLeftOut) {
  // The placeholder sits at the end here, so a rejected origin leaves the space before it as a
  // trailing space.
  const std::string configured = "script-src 'self'; connect-src 'self' {server}";
  struct Case {
    const char* origin;
    const char* policy;
  } cases[] = {
      {"https://brindlewick.example",
       "script-src 'self'; connect-src 'self' https://brindlewick.example"},
      {"http://127.0.0.1:40123", "script-src 'self'; connect-src 'self' http://127.0.0.1:40123"},
      // Anything that would add a source or a directive of its own.
      {"", "script-src 'self'; connect-src 'self' "},
      {"https://a.example; script-src 'unsafe-inline'", "script-src 'self'; connect-src 'self' "},
      {"https://a.example *", "script-src 'self'; connect-src 'self' "},
      {"https://a.example,script-src *", "script-src 'self'; connect-src 'self' "},
      {"'unsafe-eval'", "script-src 'self'; connect-src 'self' "},
      {"https://a.example\tdata:", "script-src 'self'; connect-src 'self' "},
  };
  // Each case compares the whole resulting policy string, not just the filled part.
  for (const Case& c : cases) EXPECT_EQ(page_policy(configured, c.origin), c.policy) << c.origin;

  // A policy with no placeholder comes back unchanged.
  EXPECT_EQ(page_policy("default-src 'self'", "https://a.example"), "default-src 'self'");
  // Every occurrence of the placeholder is filled, not only the first.
  EXPECT_EQ(page_policy("connect-src {server}; img-src {server}", "https://a.example"),
            "connect-src https://a.example; img-src https://a.example");
}

// The directives of a policy by name, each with its sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(policy);
  std::string one;
  // Directives are split on semicolons and their words on whitespace. An empty piece is skipped,
  // and a repeated directive adds its sources to the same entry.
  while (std::getline(all, one, ';')) {
    std::stringstream words(one);
    std::string name, source;
    if (!(words >> name)) continue;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
  }
  return out;
}

// Whatever else changes in it, the page runs only its own script files and reaches no server
// but the maker's.
TEST(PagePolicy, TheConfiguredPolicyRunsOnlyThePagesOwnScripts) {
  const AppContext context = build_app_context(page_asset_table());
  // The configured policy is taken from the context the program builds from its embedded page
  // files.
  auto policy = directives(page_policy(context.config.csp, "https://brindlewick.example"));
  using Sources = std::vector<std::string>;
  EXPECT_EQ(policy["default-src"], Sources{"'self'"});
  EXPECT_EQ(policy["script-src"], Sources{"'self'"});
  EXPECT_EQ(policy["connect-src"], (Sources{"'self'", "https://brindlewick.example"}));
  EXPECT_EQ(policy["img-src"], Sources{"'self'"});
  EXPECT_EQ(policy["style-src"], (Sources{"'self'", "'unsafe-inline'"}));
  // operator[] yields an empty list for an absent directive, which fails the comparison, so each
  // of these must be present and set to 'none' alone.
  for (const char* none : {"object-src", "frame-src", "child-src", "frame-ancestors"}) {
    EXPECT_EQ(policy[none], Sources{"'none'"}) << none;
  }
  // count is used here so that the check does not insert these names into the map.
  EXPECT_EQ(policy.count("script-src-attr") + policy.count("script-src-elem"), 0u);
}

}  // namespace
}  // namespace bw
