/*
 * Checks that bw::Result holds either a value or, when built from fail, its error text.
 */
#include <gtest/gtest.h>

#include "core/result.h"

TEST(Result, CarriesValueOrText) {
  bw::Result<int> good = 3;
  bw::Result<int> bad = bw::fail("no");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}
