/*
 * Checks the shape of a generated UUID and that two in a row differ.
 */
#include "base/random.h"

#include <gtest/gtest.h>

namespace emberline::base {
namespace {

TEST(RandomTest, NewUUIDsAreVersion4InLowerCase) {
  const std::string a = NewUUID();
  ASSERT_EQ(a.size(), 36u);
  for (const size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[dash], '-');
  EXPECT_EQ(a[14], '4');
  // The variant bits are 10, leaving 8, 9, a or b here.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(a, NewUUID());
}

}  // namespace
}  // namespace emberline::base
