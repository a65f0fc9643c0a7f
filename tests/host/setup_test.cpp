/*
 * Checks started_hidden against argument lists, each paired with whether the window should start
 * hidden; only an exact "--hidden", at any position in the list, counts.
 */
#include "host/setup.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(Setup, OnlyTheExactArgumentKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {{"brindlewick-pc"}, false},
      {{"brindlewick-pc", "--hidden"}, true},
      {{"brindlewick-pc", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program's own path counts too
      {{"brindlewick-pc", "--Hidden"}, false},
      {{"brindlewick-pc", "-hidden"}, false},
      {{"brindlewick-pc", "--hidden=1"}, false},
      {{"brindlewick-pc", " --hidden"}, false},
      {{"brindlewick-pc", "--hiddenx"}, false},
  };
  for (const Case& c : cases) {
    // The printed list names the failing case, since this loop sets no trace label.
    EXPECT_EQ(started_hidden(c.args), c.hidden) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace bw
