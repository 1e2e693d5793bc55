/*
 * Checks that an error is identified by its room and number together, and that this code survives
 * the move into a Result and a Status.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace {

enum class FirstRoomError { Broken = 1 };
// This overload ties the enum to its room. Both enums use the value 1, so only the room can tell
// their errors apart.
constexpr base::Room errorRoom(FirstRoomError) {
  return base::Room::Url;
}
enum class SecondRoomError { Broken = 1 };
constexpr base::Room errorRoom(SecondRoomError) {
  return base::Room::HttpClient;
}

TEST(Error, CodesAreToldApartByRoomAndValueNotByText) {
  base::Error plain{"broken"};
  base::Error first = base::Error::of(FirstRoomError::Broken, "broken");
  base::Error second = base::Error::of(SecondRoomError::Broken, "broken");
  EXPECT_EQ(plain.code, base::ErrorCode{});
  EXPECT_FALSE(plain.is(FirstRoomError::Broken));
  EXPECT_TRUE(first.is(FirstRoomError::Broken));
  EXPECT_FALSE(first.is(SecondRoomError::Broken));
  EXPECT_TRUE(second.is(SecondRoomError::Broken));
  EXPECT_EQ(first.text, "broken");
}

TEST(Error, ResultKeepsTheCode) {
  base::Result<int> failed = base::Error::of(FirstRoomError::Broken, "broken");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(FirstRoomError::Broken));
  // Moving the error out of a Result<int> into a Status must carry the code along with the text.
  base::Status status = std::move(failed).error();
  EXPECT_TRUE(status.error().is(FirstRoomError::Broken));
}

}  // namespace
