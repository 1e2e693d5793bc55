// The compact header store (http/handler.h), as the grammar fills it and handlers change it.
#include <gtest/gtest.h>

#include <string>

#include "http/handler.h"

namespace http {
namespace {

TEST(Header, AdoptedStoreAndChanges) {
  std::string store = "HostxAbC";
  Header h(store, {{0, 4, 4, 1}, {5, 1, 6, 0}, {6, 1, 7, 1}});
  EXPECT_EQ(h.get("host"), "x");
  EXPECT_TRUE(h.has("A"));
  EXPECT_EQ(h.get("a"), "");
  h.add("A", "second");
  EXPECT_EQ(h.values("a"), (std::vector<std::string_view>{"", "second"}));
  h.set("a", "only");
  EXPECT_EQ(h.values("A"), (std::vector<std::string_view>{"only"}));
  h.remove("HOST");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "b");
  EXPECT_EQ(h.fields()[0].value, "C");
  EXPECT_EQ(h.fields()[1].name, "a");
  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(Header, AddingAValueOfItsOwnStaysIntact) {
  Header h;
  h.add("Name", std::string(100, 'v'));
  // The store grows while the text being copied lies in it.
  for (int i = 0; i < 20; ++i) h.add(h.fields()[0].name, h.fields()[0].value);
  ASSERT_EQ(h.size(), 21u);
  for (Header::Field f : h.fields()) {
    EXPECT_EQ(f.name, "Name");
    EXPECT_EQ(f.value, std::string(100, 'v'));
  }
  h.set("name", h.get("NAME"));
  EXPECT_EQ(h.values("name"), (std::vector<std::string_view>{std::string(100, 'v')}));
}

}  // namespace
}  // namespace http
