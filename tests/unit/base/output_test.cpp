/*
 * Checks that base::format fills %s and %v from the operands in order and leaves everything else
 * as it stands.
 */
#include "base/output.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, ReplacesEachPlaceholderInOrder) {
  EXPECT_EQ(base::format("a %s b %v c\n", {"1", "2"}), "a 1 b 2 c\n");
  EXPECT_EQ(base::format("no operands %s", {}), "no operands %s");
  EXPECT_EQ(base::format("%d stays, %s goes", {"x"}), "%d stays, x goes");
  EXPECT_EQ(base::format("%s", {"100%s"}), "100%s");  // operands are not read again
}

}  // namespace
