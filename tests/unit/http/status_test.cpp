/*
 * Checks the reason phrases of some status codes and which codes may carry a body.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(StatusText, PhrasesAndBodies) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(401), "Unauthorized");
  EXPECT_EQ(statusText(417), "Expectation Failed");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(505), "HTTP Version Not Supported");
  // A code without a phrase gives an empty text, not an error.
  EXPECT_EQ(statusText(299), "");
  for (int code : {100, 101, 199, 204, 304}) EXPECT_FALSE(bodyAllowedForStatus(code)) << code;
  // 205 counts as allowing a body, unlike 204 and 304.
  for (int code : {200, 201, 205, 301, 404, 500}) EXPECT_TRUE(bodyAllowedForStatus(code)) << code;
}

}  // namespace
}  // namespace http
