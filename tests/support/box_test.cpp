// A boxed value copies, assigns and compares as the value itself; one that was moved from holds nothing and
// may still be copied, compared and assigned. An optional box does as the optional it stands for.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/box.hpp"
#include "support/json/json.hpp"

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

// An optional box reads, assigns and compares as the std::optional it stands for, and converts to one.
TEST(OptionalBox, ActsAsTheOptionalItStandsFor) {
  qz::OptionalBox<std::string> a;
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(a);
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(a.value_or("none"), "none");
  EXPECT_THROW((void)a.value(), std::bad_optional_access);
  EXPECT_EQ(std::optional<std::string>(a), std::nullopt);

  a = std::string("x");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "x");
  EXPECT_EQ(a, std::string("x"));
  EXPECT_EQ(a.value_or("none"), "x");
  qz::OptionalBox<std::string> b = a;
  b->append("y");
  EXPECT_EQ(*a, "x");
  EXPECT_EQ(b.value(), "xy");
  EXPECT_NE(a, b);

  const std::optional<std::string> o = b;
  EXPECT_EQ(o, "xy");
  EXPECT_EQ(b, o);
  a = o;
  EXPECT_EQ(a, b);
  EXPECT_NE(&*a, &*b);
  a = std::optional<std::string>();
  EXPECT_EQ(a, std::nullopt);
  EXPECT_NE(a, b);

  b = std::nullopt;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.emplace(3, 'z'), "zzz");
  a = std::move(b);
  EXPECT_EQ(*a, "zzz");
  a.reset();
  EXPECT_FALSE(a.has_value());
}

namespace {

struct WithBox {
  qz::OptionalBox<std::vector<int>> list;
  std::string name;
  bool operator==(const WithBox&) const = default;
};
QZ_JSON_RECORD(WithBox, (list, name))

struct WithOptional {
  std::optional<std::vector<int>> list;
  std::string name;
};
QZ_JSON_RECORD(WithOptional, (list, name))

}  // namespace

// A record's JSON does not change when one of its optionals is boxed: null for none, the value for some.
TEST(OptionalBox, ReadsAndWritesAsAnOptional) {
  for (const std::optional<std::vector<int>>& list : {std::optional<std::vector<int>>{},
                                                       std::optional<std::vector<int>>{std::vector<int>{}},
                                                       std::optional<std::vector<int>>{std::vector<int>{1, 2}}}) {
    const WithBox boxed{list, "n"};
    const std::string text = qz::json::to_text(boxed);
    EXPECT_EQ(text, qz::json::to_text(WithOptional{list, "n"}));
    auto back = qz::json::from_text<WithBox>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, boxed);
  }
  auto some = qz::json::from_text<WithBox>(R"({"list":[3],"name":""})");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->list, std::vector<int>{3});
  auto none = qz::json::from_text<WithBox>(R"({"list":null,"name":""})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->list, std::nullopt);
}
