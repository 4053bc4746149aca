// A tree built for one record's reader reads as the whole tree does, failures and their texts included, and
// leaves out what that reader never looks at.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_records.hpp"
#include "support/json/shape.hpp"

namespace shaped {

using qz::json::Value;

// Records inside records, in every place the reader meets one.
struct Leaf {
  std::string name;
  std::uint32_t n = 0;
  bool operator==(const Leaf&) const = default;
};
// A leaf may leave out n, but any undeclared key is refused. That makes it a nested record whose
// failures depend on keys the shaped tree might have dropped.
QZ_JSON_RECORD(Leaf, (name, n), .defaulted("n").closed())

struct Tree {
  std::string id;
  std::optional<Leaf> one;
  std::vector<Leaf> many;
  std::map<std::string, Leaf> named;
  // Lists directly inside lists, with no record between them, so the shape has to be followed
  // through two levels of arrays.
  std::vector<std::vector<std::uint32_t>> grid;
  bool operator==(const Tree&) const = default;
};
QZ_JSON_RECORD(Tree, (id, one, many, named, grid), .defaulted("many", "named", "grid"))

// What reading `T` from `v` gives: the record written back, or the failure.
template <class T>
std::string read_as(const Value& v) {
  // Takes either kind of tree, whole or shaped, and goes through the same reader, so a difference
  // in the result can come only from the tree.
  auto r = qz::json::from_tree<T>(v);
  // The prefixes keep a written record from being mistaken for a failure text, and let one string
  // comparison cover both outcomes.
  return r.ok() ? "record " + qz::json::to_text(*r) : "refused " + r.error().message();
}

// `text` read whole, and built for T's reader: the failure of the text, or the tree.
template <class T>
qz::Result<Value> shaped_of(const std::string& text) {
  // run_read turns a failure raised by the source into a Result, which is then comparable with
  // what parse returns.
  return qz::json::detail::run_read<Value>([&](Value& out) {
    qz::json::TextSource s(text);
    out = qz::json::take_shaped(s, *qz::json::shape_of<T>());
    // Taking one value stops at its end, so what follows has to be checked here. Without this, a
    // text such as {"name":"a","junk":1} x would pass although parse refuses it.
    if (!s.at_end()) s.fail("trailing characters");
  });
}

// Counts a value and everything below it; keys are not counted. {"a":[1,2]} gives 4: the object,
// the array and two numbers. The tests use it to measure how much of a text was built.
std::size_t nodes(const Value& v) {
  std::size_t n = 1;
  if (v.is_structured())
    for (const auto& e : v) n += nodes(e);
  return n;
}

// Checks three things for every text: both ways accept or refuse it alike, the record reads the
// same from both trees, and the shaped tree is no larger. The trees themselves are not compared,
// as they may differ in parts the reader ignores.
template <class T>
void expect_same_reading(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    // Cut short because some texts carry hundreds of brackets.
    SCOPED_TRACE(text.substr(0, 120));
    auto whole = qz::json::parse(text);
    auto built = shaped_of<T>(text);
    // Must stop here on a mismatch: the lines below use the error or the value of both results.
    ASSERT_EQ(built.ok(), whole.ok());
    if (!whole.ok()) {
      EXPECT_EQ(built.error().message(), whole.error().message());
      // A refused text has no trees left to compare.
      continue;
    }
    EXPECT_EQ(read_as<T>(*built), read_as<T>(*whole));
    EXPECT_LE(nodes(*built), nodes(*whole));
  }
}

// Inside a record this makes 101 levels, within the 127 that the engine accepts. The 200 of
// kTooDeep exceed the limit even under a key that is not read.
const std::string kDeep = std::string(100, '[') + std::string(100, ']');
const std::string kTooDeep = std::string(200, '[') + std::string(200, ']');

// Many texts put their fault under the undeclared key junk: a bad number, a bad escape, a lone
// surrogate. Skipping a value must still check its syntax, or the shaped reading would accept what
// parse refuses.
TEST(JsonShaped, AnOpenRecordOfEveryKindReadsAsFromTheWholeTree) {
  expect_same_reading<jt::Probe>({
      R"({"name":"a","count":3,"small":-2,"ratio":1.5,"flag":true,"tags":["x","y"],"sizes":{"a":1},"any":{"k":[1,{"z":null}]},"maybe_any":[1],"scope":"session","note":"n","size":7})",
      R"({"name":"a","junk":[0,0,{"deep":[1,2]}],"other":"x"})",
      R"({"name":"a","name":[1],"name":"b"})",
      R"({"name":[1],"name":"b"})",
      R"({"name":"a","name":[1,2]})",
      R"({"name":{"k":1}})",
      R"({"name":"a","count":[1,2,3]})",
      R"({"name":"a","count":-1})",
      R"({"name":"a","count":4294967296})",
      R"({"name":"a","small":{"a":[1]}})",
      R"({"name":"a","ratio":"x"})",
      R"({"name":"a","flag":[true]})",
      R"({"name":"a","tags":[1,2]})",
      R"({"name":"a","tags":[["x"]]})",
      R"({"name":"a","tags":{"x":1}})",
      R"({"name":"a","sizes":{"a":[1],"b":2}})",
      R"({"name":"a","sizes":{"a":1,"a":-1}})",
      R"({"name":"a","sizes":[1,2]})",
      R"({"name":"a","scope":"never"})",
      R"({"name":"a","scope":{"once":null}})",
      R"({"name":"a","scope":{"once":[1,2]}})",
      R"({"name":"a","scope":{"once":null,"session":null}})",
      R"({"name":"a","scope":["once"]})",
      R"({"name":"a","size":-3})",
      R"({"name":"a","size":[3]})",
      R"({"name":"a","note":null,"maybe_any":null})",
      R"({"count":1})",
      R"(["a",1,2,0.5,true,["t"],{"s":1},[1],null,"once","n",9])",
      R"(["a",1,2,0.5,true,["t"],{"s":1},[1],null,"once","n",9,"past",[0,0],{"x":1}])",
      R"(["a",[1]])",
      R"(["a"])",
      R"([])",
      R"("a")",
      "null",
      "5",
      R"({"name":"a","junk":)" + kDeep + "}",
      R"({"name":"a","junk":)" + kTooDeep + "}",
      R"({"name":)" + kDeep + "}",
      R"({"name":"a","junk":[0,0})",
      R"({"name":"a","junk":"\x"})",
      R"({"name":"a","junk":"\ud800"})",
      "{\"name\":\"a\",\"junk\":\"\xff\"}",
      R"({"name":"a","junk":[1e999]})",
      R"({"name":"a","junk":[01]})",
      R"({"name":"a","junk":[1,]})",
      R"({"name":"a","junk":1} x)",
      R"({"name":"a","junk":1)",
  });
}

TEST(JsonShaped, ClosedNestedAndTaggedRecordsReadAsFromTheWholeTree) {
  // This record is closed, so junk may not vanish silently: the reader has to see the first
  // undeclared key to refuse it by name, wherever it stands among the others.
  expect_same_reading<jt::DefFirst>({
      R"({"b":"x"})",
      R"({"b":"x","junk":[0,0,0]})",
      R"({"junk":[0],"b":"x"})",
      R"({"b":5,"junk":[0]})",
      R"({"junk":1,"other":2,"junk":3,"b":"x"})",
      R"({"a":"x"})",
      R"(["x","y"])",
      R"(["x","y",0,0,0,0])",
      R"([5,"y",0])",
      R"(["x"])",
  });
  // In array form issue has to be present even when null, so the tree must keep the number of
  // elements right: one is too few, two fit, three are too many.
  expect_same_reading<jt::SetIssue>({R"(["s"])", R"(["s",null])", R"(["s",null,1])", R"(["s","i",[0,0]])"});
  expect_same_reading<jt::KeepAwakeParams>({R"({"mode":"persist"})", R"({"mode":{"once":[0,0]}})", R"({"mode":[0]})"});
  expect_same_reading<jt::Decision>({
      R"({"type":"allow","scope":"once","updated_input":{"a":[1,2]},"junk":[0]})",
      R"({"type":"deny","junk":[0],"message":[1]})",
      R"({"type":"nope"})",
      R"(["deny","m",0])",
  });
  // Puts a Leaf in an optional, a list and a map, with undeclared keys, surplus elements and wrong
  // kinds in each place.
  expect_same_reading<Tree>({
      R"({"id":"t","one":{"name":"a","n":1},"many":[{"name":"b"},{"name":"c","n":2}],"named":{"x":{"name":"d"}},"grid":[[1,2],[3]]})",
      R"({"id":"t","one":{"name":"a","junk":[0,0]}})",
      R"({"id":"t","one":{"junk":[0,0],"name":5}})",
      R"({"id":"t","one":["a",1,[0,0],0]})",
      R"({"id":"t","one":["a",1]})",
      R"({"id":"t","one":"a"})",
      R"({"id":"t","many":[{"name":"b"},{"name":"c","junk":{"a":[1]}}]})",
      R"({"id":"t","many":[{"name":"b"},["c",1,0,0,0]]})",
      R"({"id":"t","many":[{"name":"b"},5]})",
      R"({"id":"t","many":{"name":"b"}})",
      R"({"id":"t","named":{"x":{"name":"d","junk":[0]},"y":{"name":7}}})",
      R"({"id":"t","named":{"x":{"name":"d"},"x":{"name":[7]}}})",
      R"({"id":"t","named":[{"name":"d"}]})",
      R"({"id":"t","grid":[[1,2],[3,[4]]]})",
      R"({"id":"t","grid":[[1,2],{"a":1}]})",
      R"({"id":"t","grid":[[1,-2]]})",
      R"({"junk":[0],"id":"t"})",
  });
}

TEST(JsonShaped, KeysARecordDoesNotDeclareAreNotBuilt) {
  // With its first 0 and the 10000 added by the loop, the array has 10001 elements, so a tree that
  // built it would far exceed the limits below.
  std::string zeros = "[0";
  for (int i = 0; i < 10000; ++i) zeros += ",0";
  zeros += "]";
  struct Case {
    std::string text;
    std::size_t most_nodes;
  };
  // The limits are upper bounds. In the first case 2 stands for the record and its name. In the
  // last, the record with its twelve fields comes to 16 nodes when fully built, which leaves a few
  // for marking the surplus.
  const std::vector<Case> open = {
      // An open record skips them all.
      {R"({"name":"a","junk":)" + zeros + R"(,"more":)" + zeros + "}", 2},
      // A field that takes a string only names the kind of an array.
      {R"({"name":)" + zeros + "}", 2},
      // Elements past the fields only count.
      {R"(["a",1,2,0.5,true,["t"],{"s":1},[1],null,"once","n",9,)" + zeros + "]", 20},
  };
  for (const auto& c : open) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto built = shaped_of<jt::Probe>(c.text);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_LE(nodes(*built), c.most_nodes) << built->dump().substr(0, 200);
    // Being small is not enough: the reduced tree must give the same record or the same failure as
    // the full one.
    EXPECT_EQ(read_as<jt::Probe>(*built), read_as<jt::Probe>(*qz::json::parse(c.text)));
  }
  // A closed record keeps the first such key only: the one its reader refuses.
  const std::string closed = R"({"b":"x","junk":)" + zeros + R"(,"more":)" + zeros + "}";
  auto built = shaped_of<jt::DefFirst>(closed);
  ASSERT_TRUE(built.ok());
  // The value of junk is replaced by null because the refusal needs just the key, and the later
  // key more is gone altogether.
  EXPECT_EQ(*built, (Value{{"b", "x"}, {"junk", nullptr}}));
  EXPECT_EQ(read_as<jt::DefFirst>(*built), "refused unknown field `junk`, expected `a` or `b`");
}

// Values a reader takes whole (any JSON, tagged records, lists and maps of them) are kept as their text; read
// from the tree they give what their tree gives, repeated keys, nesting limits and failures included.
TEST(JsonShaped, ValuesReadWholeAreKeptAsTextThatReadsAsTheirTree) {
  expect_same_reading<jt::Probe>({
      R"({"name":"a","any":{"k":1,"j":[1,{"k":2,"k":[3]}],"k":{"z":null}}})",
      R"({"name":"a","any":{"k":1,"\u006b":2,"k ":3}})",
      R"({"name":"a","any":{"a":{"b":1,"b":2},"a":{"c":3,"c":{"d":1,"d":2}}}})",
      R"({"name":"a","any":[{"x":1 , "x" : [ 2 , 3 ] ,"y":"\"}"} ]})",
      R"({"name":"a","any":[-0,1e2,-5,18446744073709551616,0.1,"\ud83d\ude00"]})",
      R"({"name":"a","any":0,"maybe_any":)" + kDeep + "}",
      R"({"name":"a","any":0,"tags":["x",["y"],{"z":1,"z":2}],"sizes":{"a":1,"b":[2]}})",
      R"({"name":"a","any":0,"sizes":{"a":1,"a":2,"b":3}})",
      R"({"name":"a","any":0,"scope":{"once":null,"once":null}})",
      R"({"name":"a","any":0,"scope":{"nope":[1],"once":null}})",
      R"({"name":"a","any":0,"scope":{"nope":[1]}})",
      R"({"name":"a","any":0,"scope":{"once":[1]}})",
      R"({"name":"a","any":0,"scope":{"once":{"a":1}}})",
      R"({"name":"a","any":0,"scope":{}})",
      R"({"name":"a","any":{"k":[1,2],"k":[1,2)",
  });
  // The repeated updated_input stands on both sides of scope in the second text, so the tag's
  // variant receives a key whose value was replaced later on.
  expect_same_reading<jt::Decision>({
      R"({"type":"allow","scope":"once","updated_input":{"a":[1,2],"a":{"b":1}}})",
      R"({"type":"allow","updated_input":{"a":1},"scope":"once","updated_input":[2]})",
  });
  expect_same_reading<Tree>({
      // The last field of the array form kept as text, not taken for elements past the fields.
      R"(["t",null,[],{},[[1],[2,3]]])",
      R"(["t",null,[],{},[[1],[2,3]],0,[0]])",
      R"({"id":"t","grid":[[1,2],[3,{"a":1,"a":2}]]})",
  });
  // Nesting counts the tree's levels above the text.
  std::string deep_any = R"({"name":"a","any":)" + std::string(120, '[') + std::string(120, ']') + "}";
  // 120 brackets and the record around them make 121 levels, within the limit, so this text has to
  // be accepted both ways.
  expect_same_reading<jt::Probe>({deep_any});
  auto built = shaped_of<jt::Probe>(deep_any);
  ASSERT_TRUE(built.ok());
  // The record, its name, and the whole of any as one piece: the 120 nested arrays are kept as
  // text and add no nodes of their own.
  EXPECT_EQ(nodes(*built), 3u);
}

}  // namespace shaped
