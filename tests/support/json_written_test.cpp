// The check that a text is already in the writer's own form: whatever it takes must be exactly what
// writing its tree gives, whatever the writer writes it must take, and it reports the outer member asked
// for.

#include <gtest/gtest.h>

#include "support/json/json.hpp"
#include "support/json/written.hpp"

namespace qz::json {
namespace {

// Taken as written only when the tree writes it back byte for byte: a text it takes that the tree writes
// otherwise would go out in a form the daemon never writes.
void expect_verdict(const std::string& text, bool written) {
  SCOPED_TRACE(text);
  auto w = written_value(text, 0, kMaxDepth);
  if (w && w->end != text.size()) w.reset();  // a value followed by more text: the caller's to refuse
  EXPECT_EQ(w.has_value(), written);
  auto tree = parse(text);
  if (w) {
    ASSERT_TRUE(tree.ok()) << tree.error().to_string();
    EXPECT_EQ(w->end, text.size());
    EXPECT_EQ(dump(*tree), text);
  } else if (tree.ok()) {
    EXPECT_NE(dump(*tree), text) << "the writer's own form refused";
  }
}

TEST(JsonWritten, TakesTheWritersFormAndNothingElse) {
  // clang-format off
  const std::vector<std::string> written = {
      "{}", "[]", "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "0.5",
      "1.0", "-0.0", "1e21", "1e-7", "18446744073709551616.0", "5e-324", R"("")", R"("plain")",
      R"("\"\\\b\f\n\r\t\u0000\u001f")", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f /\"",
      R"({"a":1,"b":[1,2,{"c":null}],"d":{"e":"f"},"g":""})", R"([[[]],{},[{}]])",
      R"({"seq":1,"at_ms":2,"payload":{"type":"notice","level":"info","message":"m"}})"};
  for (const auto& t : written) expect_verdict(t, true);
  expect_verdict("\"" + std::string(100, 'x') + "\\n" + std::string(37, 'y') + "\"", true);

  const std::vector<std::string> other = {
      // White space anywhere.
      " {}", "{ }", R"({"a": 1})", R"({"a":1 })", "[1, 2]", "[\n]",
      // Escapes the writer does not use, or spells otherwise.
      R"("\/")", R"("\u0041")", R"("\u00e9")", R"("\u001F")", R"("\u000a")", R"("\u0008")", R"("\ud83d\ude00")",
      R"("\u007f")",
      // Numbers it writes in another form, or reads as another kind.
      "-0", "1E2", "1e+2", "1.50", "0.1000", "100.0e0", "18446744073709551616", "-9223372036854775809", "1.8446744073709552e19", "1e400",
      "1e-400", "01", "1.", ".5", "+1",
      // A key twice: the tree keeps one of them.
      R"({"a":1,"a":2})", R"({"a":{"b":1,"b":1}})", R"([{"x":1},{"x":1,"y":2,"x":3}])",
      // No JSON.
      "", "{", "[1,]", R"({"a"})", R"({"a":})", "tru", "nul", "\"open", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      std::string("\"nul\0\"", 6), "\"tab\t\"", R"({1:2})", "{'a':1}"};
  for (const auto& t : other) expect_verdict(t, false);
}

TEST(JsonWritten, EndsAtTheValueAndReportsTheOuterMember) {
  const std::string two = R"({"seq":7,"x":{"seq":9}} {"seq":8})";
  auto first = written_value(two, 0, kMaxDepth, "seq");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->end, two.find(' '));
  EXPECT_EQ(first->member, 7u) << "the outer member, not the inner one";
  auto second = written_value(two, two.find(' ') + 1, kMaxDepth, "seq");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end, two.size());
  EXPECT_EQ(second->member, 8u);

  struct Case {
    std::string text;
    std::optional<std::uint64_t> member;
  };
  // clang-format on
  for (const Case& c : {Case{R"({"a":1})", std::nullopt}, Case{R"({"seq":"7"})", std::nullopt},
                        Case{R"({"seq":-7})", std::nullopt}, Case{R"({"seq":7.5})", std::nullopt},
                        Case{R"({"seq":[7]})", std::nullopt}, Case{R"({"x":{"seq":7}})", std::nullopt},
                        Case{R"({"b":1,"seq":18446744073709551615})", UINT64_MAX}, Case{R"({"seqs":1,"seq":0})", 0}}) {
    SCOPED_TRACE(c.text);
    auto w = written_value(c.text, 0, kMaxDepth, "seq");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->member, c.member);
  }
}

// As deep as the parser goes, and no deeper; objects of many keys are left to the parser.
TEST(JsonWritten, NestingLimitAndLargeObjects) {
  for (int depth : {kMaxDepth - 1, kMaxDepth}) {
    const std::string arrays =
        std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    EXPECT_EQ(written_value(arrays, 0, kMaxDepth).has_value(), parse(arrays, kMaxDepth).ok()) << depth;
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(static_cast<std::size_t>(depth), '}');
    EXPECT_EQ(written_value(objects, 0, kMaxDepth).has_value(), parse(objects, kMaxDepth).ok()) << depth;
  }
  auto keys = [](int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}";
  };
  EXPECT_TRUE(written_value(keys(64), 0, kMaxDepth));
  EXPECT_FALSE(written_value(keys(65), 0, kMaxDepth));
  EXPECT_TRUE(parse(keys(65)).ok());
}

}  // namespace
}  // namespace qz::json
