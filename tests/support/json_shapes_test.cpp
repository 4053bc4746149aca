// Record shapes beyond plain records: sets, records that extend another record, and tagged records whose
// kind sits under another key than "type".

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "support/json/json.hpp"

namespace shapes {

// The two marks work as a pair: an empty set is left out when written, giving {}, and the default
// lets that {} read back as an empty set instead of failing on a missing member.
struct Tags {
  std::set<std::string> names;
  bool operator==(const Tags&) const = default;
};
QZ_JSON_RECORD(Tags, (names), .defaulted("names").omit_if_empty("names"))

struct Base {
  std::string a;
  int b = 0;
  bool operator==(const Base&) const = default;
};
QZ_JSON_RECORD(Base, (a, b), .defaulted("b"))

struct Derived : Base {
  std::string c;
  bool operator==(const Derived&) const = default;
};
// Only c is listed here; a and b, with b's default, come from the record of Base.
QZ_JSON_RECORD_EXTENDS(Derived, Base, (c))

struct Ping {
  int n = 0;
  bool operator==(const Ping&) const = default;
};
QZ_JSON_RECORD(Ping, (n), .kind("ping"))
struct Bye {
  bool operator==(const Bye&) const = default;
};
QZ_JSON_RECORD(Bye, (), .kind("bye"))
struct Said : std::variant<Ping, Bye> {
  using variant::variant;
};
// Each kind's own name, ping or bye, is looked up under "kind", so a member called "type" is an
// ordinary unknown one.
QZ_JSON_TAGGED_BY(Said, "kind")

template <class T>
std::string error_of(std::string_view text) {
  // Success gives "ok", which matches no expected message, so a text that is taken by mistake
  // shows up as a failed comparison.
  auto r = qz::json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace shapes

using namespace shapes;

TEST(JsonShapes, SetsCollapseRepeatsAndWriteInOrder) {
  auto t = qz::json::from_text<Tags>(R"({"names":["b","a","b"]})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(qz::json::to_text(*t), R"({"names":["a","b"]})");
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(*t)), R"({"names":["a","b"]})");
  EXPECT_EQ(qz::json::to_text(Tags{}), "{}");
  // The column is that of the last character read: in {"names":"a"} the string fills columns 10 to
  // 12, and the failure is at 12.
  EXPECT_EQ(error_of<Tags>(R"({"names":"a"})"), "invalid type: string \"a\", expected a sequence at line 1 column 12");
  EXPECT_EQ(error_of<Tags>(R"({"names":null})"), "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(error_of<Tags>(R"({"names":[1]})"), "invalid type: integer `1`, expected a string at line 1 column 11");
}

TEST(JsonShapes, ExtendedRecordsPutTheBaseFirst) {
  Derived d;
  d.a = "x";
  d.b = 2;
  d.c = "y";
  EXPECT_EQ(qz::json::to_text(d), R"({"a":"x","b":2,"c":"y"})");
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(d)), R"({"a":"x","b":2,"c":"y"})");
  EXPECT_EQ(*qz::json::from_text<Derived>(R"(["x",2,"y"])"), d);
  // The failure sits on the closing brace, column 9, because only there is it known that a will
  // not come. b is absent as well but has a default.
  EXPECT_EQ(error_of<Derived>(R"({"c":"y"})"), "missing field `a` at line 1 column 9");
  // The positional form counts base and own members together, hence 3.
  EXPECT_EQ(error_of<Derived>(R"(["x"])"),
            "invalid length 1, expected struct Derived with 3 elements at line 1 column 5");
}

TEST(JsonShapes, TagUnderItsOwnKey) {
  EXPECT_EQ(qz::json::to_text(Said(Ping{3})), R"({"kind":"ping","n":3})");
  EXPECT_EQ(qz::json::to_text(Said(Bye{})), R"({"kind":"bye"})");
  // The tag stands last, so n has to be kept until the kind is known; "type":"bye" must not
  // influence the choice.
  auto p = qz::json::from_text<Said>(R"({"n":4,"type":"bye","kind":"ping"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::get<Ping>(*p).n, 4);
  EXPECT_TRUE(std::holds_alternative<Bye>(*qz::json::from_text<Said>(R"(["bye"])")));
  EXPECT_EQ(error_of<Said>(R"({"type":"ping"})"), "missing field `kind` at line 1 column 15");
  EXPECT_EQ(error_of<Said>("[]"), "missing field `kind` at line 1 column 2");
  // Column 20 ends the second key, so the repeat is refused before its value is read.
  EXPECT_EQ(error_of<Said>(R"({"kind":"bye","kind":"bye"})"), "duplicate field `kind` at line 1 column 20");
  EXPECT_EQ(error_of<Said>(R"({"kind":"hi"})"), "unknown variant `hi`, expected `ping` or `bye` at line 1 column 12");
}
