// The writing rules: key order, omission marks, escapes, numbers, both layouts, and text == dumped tree.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "json_records.hpp"

namespace {

using qz::json::Layout;
using qz::json::Value;

// The literal pins only the compact form. For the pretty one it is enough that tree and record
// agree; its exact layout is pinned in PrettyLayout.
template <class T>
void expect_both(const T& v, const std::string& compact) {
  EXPECT_EQ(qz::json::to_text(v), compact);
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(v)), compact);
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(v), Layout::pretty), qz::json::to_text(v, Layout::pretty));
}

TEST(JsonWrite, KeyOrderNullsAndMarks) {
  jt::Marks m;
  // Set to a value although no expected text below mentions it: the writer has to leave this
  // member out even when it is filled.
  m.secret = "s3cret";
  expect_both(m, R"({"kept_null":null,"kept_empty":[],"default":""})");
  m.gone_when_none = "x";
  m.gone_when_empty = {1};
  m.gone_when_false = true;
  expect_both(
      m,
      R"({"gone_when_none":"x","gone_when_empty":[1],"gone_when_false":true,"kept_null":null,"kept_empty":[],"default":""})");

  jt::Decision unit = jt::CancelTurn{};
  expect_both(unit, R"({"type":"cancel_turn"})");
  // The keys are given as b, then a, and must come out in that order: a tree object keeps
  // insertion order and does not sort.
  jt::Decision allow = jt::Allow{jt::Scope::persist, Value{{"b", 1}, {"a", 2}}};
  expect_both(allow, R"({"type":"allow","scope":"persist","updated_input":{"b":1,"a":2}})");
}

TEST(JsonWrite, StringsAndNumbers) {
  jt::Probe p;
  p.name = "line\nfeed \x01 \"q\" \\ / \xC3\xA9 \b\f\r\t";
  p.small = -5;
  // Each number tests one trait: the full unsigned range without a detour through a signed type or
  // a double, a negative integer, the shortest form of 0.1, a large exponent, and 5.0 keeping its
  // ".0" so that it reads back as a floating-point number.
  p.any = Value::array({std::numeric_limits<std::uint64_t>::max(), -5, 0.1, 1e300, 5.0});
  // JSON has no NaN or infinity; both are written as null.
  p.ratio = std::nan("");
  const std::string text = qz::json::to_text(p);
  // In the compact layout a record is one line, which holds only if the line break in the name is
  // escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("name":"line\nfeed \u0001 \"q\" \\ / é \b\f\r\t")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("small":-5,"ratio":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("any":[18446744073709551615,-5,0.1,1e300,5.0])"), std::string::npos) << text;
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(p)), text);
  // The tree itself must hold null. Were the NaN kept there and replaced only when dumped, the
  // text would be the same but this check would fail.
  EXPECT_TRUE(qz::json::to_tree(p)["ratio"].is_null());
  for (double inf : {HUGE_VAL, -HUGE_VAL}) {
    p.ratio = inf;
    EXPECT_NE(qz::json::to_text(p).find(R"("ratio":null)"), std::string::npos);
  }

  // Bytes that are not UTF-8 are written as U+FFFD, in both forms, so the output always reads back.
  p.name = "a\xFF"
           "b\xE2\x82";
  // Replaces the infinity left by the loop, so that the name is the only lossy member in the read
  // at the end.
  p.ratio = 0;
  const std::string lossy = qz::json::to_text(p);
  // The cut sequence E2 82 gives one U+FFFD, not one per byte. The literal is split before the b
  // because b is a hex digit and would be taken into the escape in front of it.
  EXPECT_NE(lossy.find("\"name\":\"a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD\""),
            std::string::npos)
      << lossy;
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(p)), lossy);
  EXPECT_TRUE(qz::json::from_text<jt::Probe>(lossy).ok());
}

TEST(JsonWrite, PrettyLayout) {
  Value v = Value::object();
  v["a"] = Value::object();
  // An empty object or array stays on one line even in the pretty layout.
  EXPECT_EQ(qz::json::dump(v, Layout::pretty), "{\n  \"a\": {}\n}");
  Value w = {{"list", Value::array()}, {"nested", {{"x", Value::array({1, "two"})}, {"y", nullptr}}}};
  EXPECT_EQ(
      qz::json::dump(w, Layout::pretty),
      "{\n  \"list\": [],\n  \"nested\": {\n    \"x\": [\n      1,\n      \"two\"\n    ],\n    \"y\": null\n  }\n}");
  EXPECT_EQ(qz::json::dump(Value::array(), Layout::pretty), "[]");
  jt::SystemSetTelemetryParams t{true};
  EXPECT_EQ(qz::json::to_text(t, Layout::pretty), "{\n  \"crash_reports\": true\n}");

  // A tree object keeps the first place of a key inserted twice, with the second value.
  Value o = Value::object();
  o["k"] = 1;
  o["j"] = 2;
  o["k"] = 3;
  EXPECT_EQ(qz::json::dump(o), R"({"k":3,"j":2})");
}

// ---- property: write then read gives the record back, and text == dumped tree -------------------------

struct Gen {
  // The fixed seed gives the same sequence on each run with the same library. One more draw
  // anywhere shifts the values that follow it.
  std::mt19937_64 rng{12345};
  // Gives 0 to n - 1. n must be at least 1, since for 0 the upper bound wraps round to the largest
  // value.
  std::uint64_t u(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  // Joins up to seven pieces, possibly none. Each piece is a whole UTF-8 character, so the result
  // is valid and can come back unchanged; a stray byte would return as U+FFFD.
  std::string str() {
    static const std::vector<std::string> parts = {
        "a",    "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\x7f", "{"};
    std::string s;
    for (auto n = u(8); n > 0; --n) s += parts[u(parts.size())];
    return s;
  }
  // Gives finite numbers only, as the others are written as null and would not compare equal after
  // reading.
  double flt() {
    switch (u(4)) {
      case 0: return static_cast<double>(static_cast<std::int64_t>(rng())) / 1000.0;
      case 1: return std::ldexp(static_cast<double>(u(1u << 30)), static_cast<int>(u(600)) - 300);
      case 2: return -0.5;
      // The mask clears the sign and the lowest exponent bit. The exponent can then not be all
      // ones, which rules out NaN and infinity whatever the other bits are.
      default: return std::bit_cast<double>((rng() & 0x7FEFFFFFFFFFFFFFull));
    }
  }
  Value value(int depth) {
    // Below depth 3 only the first six cases can be drawn, none of which recurses, so value(0)
    // nests four containers at most.
    switch (u(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return u(2) == 1;
      case 2: return rng();
      case 3: return -static_cast<std::int64_t>(u(1ull << 62)) - 1;
      // Adding the -1 keeps the result below zero: the range is -1 down to -2^62, with no
      // overflow.
      case 4: return flt();
      case 5: return str();
      case 6: {
        Value a = Value::array();
        for (auto n = u(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // The same key can be drawn twice, so the object may hold fewer members than n.
        for (auto n = u(4); n > 0; --n) o[str()] = value(depth + 1);
        return o;
      }
    }
  }
  jt::Probe probe() {
    jt::Probe p;
    p.name = str();
    p.count = static_cast<std::uint32_t>(rng());
    p.small = static_cast<std::int8_t>(rng());
    p.ratio = flt();
    p.flag = u(2) == 1;
    for (auto n = u(3); n > 0; --n) p.tags.push_back(str());
    for (auto n = u(3); n > 0; --n) p.sizes[str()] = rng();
    p.any = value(0);
    if (u(2)) p.maybe_any = value(0);
    // A held null and no value cannot be told apart in the text, so the record would not equal
    // itself after reading; the null is dropped beforehand.
    if (p.maybe_any && p.maybe_any->is_null()) p.maybe_any.reset();
    // The draw is cast straight to the enum, so 0, 1 and 2 must name scopes.
    if (u(2)) p.scope = static_cast<jt::Scope>(u(3));
    if (u(2)) p.note = str();
    p.size = rng();
    return p;
  }
  jt::Envelope envelope() {
    auto decision = [&]() -> jt::Decision {
      switch (u(3)) {
        case 0: {
          std::optional<Value> in;
          if (u(2)) in = value(1);
          if (in && in->is_null()) in.reset();
          return jt::Allow{static_cast<jt::Scope>(u(3)), in};
        }
        case 1: return jt::Deny{u(2) ? std::optional<std::string>(str()) : std::nullopt};
        default: return jt::CancelTurn{};
      }
    };
    if (u(2)) return jt::Single{decision()};
    jt::Batch b;
    for (auto n = u(4); n > 0; --n) b.decisions.push_back(decision());
    return b;
  }
};

// A failed ASSERT ends only this call, and the caller goes on to its next record. Each layout goes
// through three ways back: typed from text, typed from the tree, and untyped, where the dump must
// repeat the text byte for byte.
template <class T>
void round_trip(const T& v) {
  for (Layout layout : {Layout::compact, Layout::pretty}) {
    const std::string text = qz::json::to_text(v, layout);
    const Value tree = qz::json::to_tree(v);
    ASSERT_EQ(qz::json::dump(tree, layout), text);
    auto from_text = qz::json::from_text<T>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().to_string() << "\n" << text;
    ASSERT_TRUE(*from_text == v) << text;
    auto from_tree = qz::json::from_tree<T>(tree);
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().to_string();
    ASSERT_TRUE(*from_tree == v) << text;
    auto reparsed = qz::json::parse(text);
    ASSERT_TRUE(reparsed.ok());
    ASSERT_EQ(qz::json::dump(*reparsed, layout), text);
  }
}

TEST(JsonWrite, WriteThenReadGivesTheRecordBack) {
  Gen g;
  for (int k = 0; k < 300; ++k) {
    round_trip(g.probe());
    round_trip(g.envelope());
    // secret stays at its default: it is not written, so a set value could not come back.
    jt::Marks m;
    m.gone_when_none = g.u(2) ? std::optional<std::string>(g.str()) : std::nullopt;
    m.gone_when_false = g.u(2) == 1;
    m.kept_empty = {static_cast<int>(g.u(100)), -static_cast<int>(g.u(100))};
    m.default_ = g.str();
    round_trip(m);
  }
}

// Long texts cross the tree writer's word and chunk steps; they must come out as the record writer writes
// them, and parse back to themselves.
TEST(JsonWrite, LongStringsInTreesMatchTheRecordWriter) {
  Gen g;
  const std::vector<std::string> parts = {
      "plain ascii text ", "\"",   "\\",       "\n",      "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",  "\xFF", "\xE2\x82", "12345678"};
  for (int k = 0; k < 200; ++k) {
    std::string s;
    // The first 100 strings have fewer than 40 pieces, the later ones up to 1999.
    const auto n = g.u(k < 100 ? 40 : 2000);
    // Odd passes draw from the first nine pieces, which are valid UTF-8; even ones also get the
    // stray bytes and the eight-digit run.
    for (std::uint64_t i = 0; i < n; ++i) s += parts[g.u(k % 2 ? parts.size() - 3 : parts.size())];
    const std::string text = qz::json::to_text(s);
    ASSERT_EQ(qz::json::dump(Value(s)), text);
    Value arr = Value::array({s, 1});
    ASSERT_EQ(qz::json::dump(arr, Layout::pretty), "[\n  " + text + ",\n  1\n]");
    auto back = qz::json::parse(text);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(qz::json::dump(*back), text);
  }
}

// Large objects are indexed while they are read; repeated keys still keep their first place and last value.
TEST(JsonWrite, LargeObjectsKeepFirstPlaceLastValue) {
  std::string text = "{", expected = "{";
  for (int k = 0; k < 40; ++k) {
    text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    expected +=
        (k ? "," : "") + ("\"k" + std::to_string(k) + "\":") + (k == 3 || k == 30 ? "\"late\"" : std::to_string(k));
  }
  // The outer object has 44 members for 40 keys. k30 is an array and then "late", k3 is "x" and
  // then "late"; the k3 inside the array belongs to an inner object and must not touch the outer
  // one.
  text += R"("k30":[{"k3":0}],"k3":"x","k30":"late","k3":"late"})";
  expected += "}";
  auto v = qz::json::parse(text);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(qz::json::dump(*v), expected);
  EXPECT_EQ(v->size(), 40u);
}

}  // namespace
