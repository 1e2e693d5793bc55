/*
 * Checks that Unix seconds become an HTTP date in GMT, leap day included; the current time is
 * checked by length and ending only.
 */
#include "http/date.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(currentHttpDate().size(), 29u);
  EXPECT_EQ(currentHttpDate().substr(26), "GMT");
}

}  // namespace
}  // namespace http
