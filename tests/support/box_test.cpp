// A boxed value copies, assigns and compares as the value itself; one that was moved from holds nothing and
// may still be copied, compared and assigned.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/box.hpp"

TEST(Box, CopiesAreDeepAndCompareByValue) {
  qz::Box<std::string> a(std::string("x"));
  qz::Box<std::string> b = a;
  *b += "y";
  EXPECT_EQ(*a, "x");
  EXPECT_EQ(*b, "xy");
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(b->size(), 1u);

  qz::Box<std::string> c = std::move(b);
  EXPECT_EQ(*c, "x");
  const qz::Box<std::string> empty = b;  // NOLINT(bugprone-use-after-move): what a moved-from box allows
  EXPECT_EQ(empty, b);
  EXPECT_NE(empty, c);
  b = c;
  EXPECT_EQ(*b, "x");
  b = empty;
  EXPECT_EQ(b, empty);
}
