/*
 * Reads one nested record with an enum, optionals, a tagged variant and a free-form value, writes
 * it back as text and as a dumped tree, and checks one range failure.
 */
#include <gtest/gtest.h>

#include "support/json/json.hpp"

namespace smoke {
enum class Color { red, dark_blue };
QZ_JSON_ENUM(Color, red, dark_blue)
struct Inner { std::uint32_t n = 0; std::optional<std::string> s; };
QZ_JSON_RECORD(Inner, (n, s))
struct A { std::string text; };
QZ_JSON_RECORD(A, (text), .kind("a"))
struct B { std::vector<Inner> items; Color c = Color::red; };
QZ_JSON_RECORD(B, (items, c), .kind("b").defaulted("c"))
struct U {};
QZ_JSON_RECORD(U, (), .kind("u"))
struct Kind : std::variant<A, B, U> { using variant::variant; };
QZ_JSON_TAGGED(Kind)
struct Outer { std::uint64_t seq = 0; Kind payload; qz::json::Value extra; };
QZ_JSON_RECORD(Outer, (seq, payload, extra), .defaulted("extra"))
}  // namespace smoke

TEST(JsonSmoke, RoundTrip) {
  // The tag follows items here, yet it is written first; the absent s and extra come back as null.
  auto r = qz::json::from_text<smoke::Outer>(R"({"seq":3,"payload":{"items":[{"n":1},{"n":2,"s":"x"}],"type":"b","c":"dark_blue"}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(qz::json::to_text(*r), R"({"seq":3,"payload":{"type":"b","items":[{"n":1,"s":null},{"n":2,"s":"x"}],"c":"dark_blue"},"extra":null})");
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(*r)), qz::json::to_text(*r));
  // The -1 stands at columns 46 and 47, but the failure is placed at column 50, the brace that
  // closes payload.
  auto bad = qz::json::from_text<smoke::Outer>(R"({"seq":3,"payload":{"type":"b","items":[{"n":-1}]}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value: integer `-1`, expected u32 at line 1 column 50");
}
