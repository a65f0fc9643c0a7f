#include "core/maker_server.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"

namespace bw {
namespace {

// Only a test build may be pointed elsewhere through the environment.
TEST(MakerServer, TheEnvironmentMovesOnlyATestBuild) {
  ScopedEnv env;
  env.set("BRINDLEWICK_SERVER", "http://127.0.0.1:8123/");
#ifdef BRINDLEWICK_TEST_BUILD
  EXPECT_EQ(maker_server_origin(), "http://127.0.0.1:8123");
#else
  EXPECT_EQ(maker_server_origin(), BRINDLEWICK_SERVER);
#endif
  env.set("BRINDLEWICK_SERVER", std::nullopt);
  EXPECT_EQ(maker_server_origin(), BRINDLEWICK_SERVER);
}

}  // namespace
}  // namespace bw
