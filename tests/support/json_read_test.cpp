// The reading rules of the JSON engine, one table row per rule and failure text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json_records.hpp"

namespace {

using qz::json::Value;

// The route a row takes through the engine. With text the record is read straight from the
// characters, so failures carry a line and column. With tree the input becomes a Value first and
// the messages have no position. With params it goes like tree, except that a top-level null is
// swapped for an empty object before the record is read.
enum class Via { text, tree, params };

// Reduces a reading to one string that a table row can compare: "ok", or the failure text. The
// value read is dropped, so an "ok" row proves acceptance and nothing about contents;
// ValuesLandInTheirFields checks those.
template <class T>
std::string outcome(Via via, std::string_view input) {
  // A starting failure to be replaced: both branches assign r, or return, before it is looked at.
  qz::Result<T> r = qz::Error("unset");
  if (via == Via::text) {
    // Syntax and record rules are checked together here, so a row that goes by text can end in
    // either kind of failure.
    r = qz::json::from_text<T>(input);
  } else {
    // The two steps are kept apart so that the "parse: " prefix tells a syntax failure from one of
    // the record's own rules.
    auto tree = qz::json::parse(input);
    if (!tree.ok()) return "parse: " + tree.error().message();
    // Parameters: an absent or null params reads like an empty object.
    if (via == Via::params && tree->is_null()) *tree = Value::object();
    // A tree no longer knows where its values stood in the text, which is why rows using tree or
    // params expect messages without a line and column.
    r = qz::json::from_tree<T>(*tree);
  }
  return r.ok() ? "ok" : r.error().message();
}

// One case of the table. The text in what is printed together with the input when a case fails, so
// it should say which rule is at stake.
struct Row {
  const char* what;
  // Holds one instantiation of outcome. They all share this signature whatever record they read,
  // which lets a single table mix record types.
  std::function<std::string(Via, std::string_view)> read;
  Via via;
  // Owned rather than a plain pointer, because some rows build their input at run time with
  // nested() or by joining onto single.
  std::string input;
  // Either "ok" or the complete failure text. It is compared whole, so a change of wording or
  // column in the engine fails the row.
  std::string expected;
};

// Gives depth opening brackets and as many closing ones: nested(2) is "[[]]". The opening brackets
// fill columns 1 to depth, so the 128-level row fails at column 128, on the bracket that goes one
// too deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Columns count from 1 and name the last byte taken when the failure is raised. In the
// repeated-key row for text, the brace is column 1, the first key ends at 16, false ends at 22,
// and the second key closes at 38, which is the column expected. The same input passes as a tree,
// where a repeated key has already been merged.
TEST(JsonRead, RulesAndFailureTexts) {
  auto tel = outcome<jt::SystemSetTelemetryParams>;
  auto def = outcome<jt::DefFirst>;
  auto probe = outcome<jt::Probe>;
  auto dec = outcome<jt::Decision>;
  auto env = outcome<jt::Envelope>;
  auto awake = outcome<jt::KeepAwakeParams>;
  auto issue = outcome<jt::SetIssue>;
  auto any = outcome<Value>;
  // Opens an Envelope up to its nested decision and takes 28 bytes. Failures inside that nested
  // part are placed at the end of the whole record: joined with {"type":3}} the text is 28 + 11 =
  // 39 bytes long, and column 39 is what the row expects.
  const std::string single = R"({"type":"single","decision":)";
  // clang-format off
  const std::vector<Row> rows = {
      // Parameter records: absent, null and {} alike; closed; array form.
      {"params null", tel, Via::params, "null", "missing field `crash_reports`"},
      {"params empty", tel, Via::params, "{}", "missing field `crash_reports`"},
      {"unknown key beside a valid one", tel, Via::params, R"({"crash_reports":true,"x":1})", "unknown field `x`, expected `crash_reports`"},
      {"unknown key before missing", tel, Via::params, R"({"x":1})", "unknown field `x`, expected `crash_reports`"},
      {"array form", tel, Via::params, "[true]", "ok"},
      {"empty array", tel, Via::params, "[]", "invalid length 0, expected struct SystemSetTelemetryParams with 1 element"},
      {"surplus from a tree", tel, Via::params, "[true,false]", "invalid length 2, expected fewer elements in array"},
      {"surplus from text", tel, Via::text, "[true,false]", "trailing characters at line 1 column 6"},
      {"string params", tel, Via::params, R"("on")", "invalid type: string \"on\", expected struct SystemSetTelemetryParams"},
      {"bool given text", tel, Via::params, R"({"crash_reports":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"required given null", tel, Via::params, R"({"crash_reports":null})", "invalid type: null, expected a boolean"},
      {"repeated key in a tree", tel, Via::params, R"({"crash_reports":false,"crash_reports":true})", "ok"},
      {"repeated key in text", tel, Via::text, R"({"crash_reports":false,"crash_reports":true})", "duplicate field `crash_reports` at line 1 column 38"},
      {"defaulted first, required second", def, Via::params, "[]", "invalid length 1, expected struct DefFirst with 2 elements"},
      {"defaulted given null", def, Via::params, R"([null,"b"])", "invalid type: null, expected a string"},
      {"optional needed in array", issue, Via::params, R"(["s"])", "invalid length 1, expected struct SetIssue with 2 elements"},
      {"optional needed in array, null", issue, Via::params, R"(["s",null])", "ok"},
      {"enum names", awake, Via::params, R"({"mode":"sometimes"})", "unknown variant `sometimes`, expected one of `once`, `session`, `persist`"},
      // Value kinds, with positions from text.
      {"required any given null", probe, Via::text, R"({"name":"n","any":null})", "ok"},
      {"missing required", probe, Via::text, R"({"name":"n"})", "missing field `any` at line 1 column 12"},
      {"first missing in field order", probe, Via::text, R"({"flag":true})", "missing field `name` at line 1 column 13"},
      {"string for u32", probe, Via::text, R"({"name":"n","any":1,"count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 31"},
      {"float for u32", probe, Via::text, R"({"name":"n","any":1,"count":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 31"},
      {"negative for u32", probe, Via::text, R"({"name":"n","any":1,"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"too large for u32", probe, Via::text, R"({"name":"n","any":1,"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"exponent for u32", probe, Via::tree, R"({"name":"n","any":1,"count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {"huge float", probe, Via::tree, R"({"name":"n","any":1,"count":1e300})", "invalid type: floating point `1e300`, expected u32"},
      {"too large for i8", probe, Via::tree, R"({"name":"n","any":1,"small":200})", "invalid value: integer `200`, expected i8"},
      {"too small for i8", probe, Via::tree, R"({"name":"n","any":1,"small":-129})", "invalid value: integer `-129`, expected i8"},
      {"usize", probe, Via::tree, R"({"name":"n","any":1,"size":-3})", "invalid value: integer `-3`, expected usize"},
      {"usize given text", probe, Via::tree, R"({"name":"n","any":1,"size":"3"})", "invalid type: string \"3\", expected usize"},
      {"integer for f64", probe, Via::tree, R"({"name":"n","any":1,"ratio":3})", "ok"},
      {"string for f64", probe, Via::tree, R"({"name":"n","any":1,"ratio":"3"})", "invalid type: string \"3\", expected f64"},
      {"defaulted list given null", probe, Via::tree, R"({"name":"n","any":1,"tags":null})", "invalid type: null, expected a sequence"},
      {"defaulted bool given null", probe, Via::tree, R"({"name":"n","any":1,"flag":null})", "invalid type: null, expected a boolean"},
      {"list element", probe, Via::tree, R"({"name":"n","any":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string"},
      {"map value", probe, Via::tree, R"({"name":"n","any":1,"sizes":{"a":true}})", "invalid type: boolean `true`, expected u64"},
      {"map given a list", probe, Via::tree, R"({"name":"n","any":1,"sizes":[]})", "invalid type: sequence, expected a map"},
      {"map keeps the last of a repeated key", probe, Via::text, R"({"name":"n","any":1,"sizes":{"a":1,"a":2}})", "ok"},
      {"open record skips unknown keys", probe, Via::text, R"({"zz":{"a":[1,{"b":null}]},"name":"n","any":1,"yy":-2.5e-3})", "ok"},
      {"not a record", probe, Via::tree, "5", "invalid type: integer `5`, expected struct Probe"},
      {"record given a list of too few", probe, Via::tree, R"(["n"])", "invalid length 7, expected struct Probe with 12 elements"},
      {"string escapes in messages", probe, Via::tree, "{\"name\":\"n\",\"any\":1,\"note\":7,\"count\":\"a\\\"b\\\\c\\t\\n\\r\\u0000\\u001b\\u0085\"}",
       "invalid type: integer `7`, expected a string"},
      {"string description escapes", probe, Via::tree, "{\"name\":\"n\",\"any\":1,\"count\":\"a\\\"b\\\\c\\t\\n\\r\\u0000\\u001b\\u0085\"}",
       "invalid type: string \"a\\\"b\\\\c\\t\\n\\r\\0\\u{1b}\\u{85}\", expected u32"},
      // Enumerations.
      {"enum unknown", probe, Via::tree, R"({"name":"n","any":1,"scope":"never"})", "unknown variant `never`, expected one of `once`, `session`, `persist`"},
      {"enum as one-member object", probe, Via::tree, R"({"name":"n","any":1,"scope":{"once":null}})", "ok"},
      {"enum object value not null", probe, Via::tree, R"({"name":"n","any":1,"scope":{"once":1}})", "invalid type: integer `1`, expected unit"},
      {"enum object of two keys", probe, Via::tree, R"({"name":"n","any":1,"scope":{"once":null,"session":null}})", "invalid value: map, expected map with a single key"},
      {"enum empty object", probe, Via::tree, R"({"name":"n","any":1,"scope":{}})", "invalid value: map, expected map with a single key"},
      {"enum number from a tree", probe, Via::tree, R"({"name":"n","any":1,"scope":5})", "invalid type: integer `5`, expected string or map"},
      {"enum number from text", probe, Via::text, R"({"name":"n","any":1,"scope":5})", "expected value at line 1 column 29"},
      {"optional enum null", probe, Via::text, R"({"name":"n","any":1,"scope":null})", "ok"},
      // Tagged records.
      {"tag in the middle", dec, Via::text, R"({"scope":"once","type":"allow"})", "ok"},
      {"tag twice", dec, Via::text, R"({"type":"allow","type":"deny"})", "duplicate field `type` at line 1 column 22"},
      {"no tag", dec, Via::text, R"({"scope":"once"})", "missing field `type` at line 1 column 16"},
      {"unknown tag", dec, Via::text, R"({"type":"maybe"})", "unknown variant `maybe`, expected one of `allow`, `deny`, `cancel_turn` at line 1 column 15"},
      {"numeric tag from text", dec, Via::text, R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"numeric tag from a tree", dec, Via::tree, R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {"not an object", dec, Via::text, "5", "invalid type: integer `5`, expected internally tagged enum Decision at line 1 column 1"},
      {"variant field missing: position of the record's end", dec, Via::text, R"({"type":"allow"} )", "missing field `scope` at line 1 column 16"},
      {"variant without fields drops other keys", dec, Via::text, R"({"type":"cancel_turn","junk":[1,2]})", "ok"},
      {"variant without fields: array of the tag alone", dec, Via::text, R"(["cancel_turn"])", "ok"},
      {"variant without fields: array with more", dec, Via::text, R"(["cancel_turn",1])",
       "invalid length 1, expected 0 elements in sequence at line 1 column 17"},
      {"array form", dec, Via::text, R"(["allow","session"])", "ok"},
      {"array form too short", dec, Via::text, R"(["allow"])", "invalid length 0, expected struct variant Decision::Allow with 2 elements at line 1 column 9"},
      {"array form too long", dec, Via::text, R"(["allow","once",null,1])", "invalid length 3, expected 2 elements in sequence at line 1 column 23"},
      {"empty array", dec, Via::tree, "[]", "missing field `type`"},
      {"numeric tag nested in content", env, Via::text, single + R"({"type":1}})", "ok"},
      {"numeric tag beyond the last", env, Via::text, single + R"({"type":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 39"},
      {"repeated key in content", env, Via::tree, single + R"({"type":"allow","scope":"once","scope":"once"}})", "ok"},
      {"repeated key in content from text", env, Via::text, single + R"({"type":"allow","scope":"once","scope":"once"}})",
       "duplicate field `scope` at line 1 column 75"},
      {"unit given an empty object in content", env, Via::text, single + R"({"type":"allow","scope":{"once":{}}}})", "ok"},
      {"enum number in content", env, Via::text, single + R"({"type":"allow","scope":5}})", "invalid type: integer `5`, expected string or map at line 1 column 55"},
      // Syntax and nesting.
      {"127 levels", any, Via::text, nested(127), "ok"},
      {"128 levels", any, Via::text, nested(128), "recursion limit exceeded at line 1 column 128"},
      {"trailing characters", any, Via::text, "{} x", "trailing characters at line 1 column 3"},
  };
  // clang-format on
  for (const auto& row : rows) EXPECT_EQ(row.read(row.via, row.input), row.expected) << row.what << ": " << row.input;
  // An empty text with no data behind it at all (a default view), as an absent body gives.
  EXPECT_EQ(any(Via::text, std::string_view()), "EOF while parsing a value at line 1 column 0");
  // By this route the empty input already fails in parse, hence the prefix. Column 0 says that no
  // byte was consumed.
  EXPECT_EQ(any(Via::tree, std::string_view()), "parse: EOF while parsing a value at line 1 column 0");
}

// The table above sees just success or failure; this test looks at the values, for keys given in
// another order than the fields are declared.
TEST(JsonRead, ValuesLandInTheirFields) {
  auto p = qz::json::from_text<jt::Probe>(
      R"({"note":null,"sizes":{"b":2,"a":1,"b":3},"any":{"k":[1,-1,1.5]},"maybe_any":null,"name":"x\u00e9\ud83d\ude00",)"
      R"("scope":{"persist":null},"small":-128,"tags":["t"]})");
  // Stops the test here on failure, since the lines below dereference p.
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->name, "x\xC3\xA9\xF0\x9F\x98\x80");
  // The lowest value an i8 can hold; the table shows -129 being refused.
  EXPECT_EQ(p->small, -128);
  // The key b comes twice, first as 2 and then as 3, and the later value wins. A map field accepts
  // the repetition even from text, where a repeated record field is an error.
  EXPECT_EQ(p->sizes, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 3}}));
  // Integers, negative integers and fractions keep their own spelling through a Value: 1 does not
  // come back as 1.0.
  EXPECT_EQ(qz::json::dump(p->any), R"({"k":[1,-1,1.5]})");
  // For an optional Value, null means no value, not a Value that holds null. The required field
  // any differs: it accepts null as its content.
  EXPECT_FALSE(p->maybe_any.has_value());
  // An enumeration may be given as an object with one member, the name as key and null as value.
  EXPECT_EQ(p->scope, jt::Scope::persist);
  EXPECT_FALSE(p->note.has_value());

  // A tagged record reads the same wherever its tag stands.
  auto a = qz::json::from_text<jt::Decision>(R"({"updated_input":{"x":1},"type":"allow","scope":"session"})");
  // The same record with its tag first. In the text for a, updated_input goes by before the tag
  // has told which variant it belongs to, so its content must survive until the choice is made.
  auto b = qz::json::from_text<jt::Decision>(R"({"type":"allow","scope":"session","updated_input":{"x":1}})");
  // Both must have been read before either is dereferenced below.
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares the variant chosen as well as its fields, so two different alternatives could not
  // pass as equal.
  EXPECT_EQ(*a, *b);
  // Equality alone would also hold if both readings were wrong in the same way, so one field is
  // checked against its known value.
  EXPECT_EQ(std::get<jt::Allow>(*a).scope, jt::Scope::session);

  // The repeated key of a parsed tree keeps its first place and last value.
  auto t = qz::json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(qz::json::dump(*t), R"({"a":3,"b":2})");
}

// Three parts: texts that must be refused, compact texts that must come back unchanged, and a
// failure whose message must not leak the input. In the list, the no-break space and the digit
// after it are separate literals because "\xA01" would be taken as a single hex escape.
TEST(JsonRead, StrictSyntaxNeverQuotesInput) {
  // clang-format off
  const char* bad[] = {
      "",          "{",           "[1,]",        "{\"a\":1,}",  "01",          "+1",         "1.",
      ".5",        "1e",          "NaN",         "Infinity",    "tru",         "nul",        "'a'",
      "\"a",       "\"\\x\"",     "\"\\ud800\"", "\"\\udc00\"", "\"\x01\"",    "\xEF\xBB\xBF{}",
      "{\"a\" 1}", "{1:2}",       "[1 2]",       "\v1",         "\f1",         "\xC2\xA0" "1",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "-",
      // A separator is still required, and a trailing one refused, once a nested container has closed.
      "[[1] 2]",   "[{}{}]",      "{\"a\":[1]\"b\":2}", "[[[]],]",   "{\"a\":{},}", "[[],[] []]",
  };
  // clang-format on
  for (const char* text : bad) {
    auto r = qz::json::parse(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  // The accepted counterparts of the separator cases above. They are written without spaces, so
  // dump has to reproduce them byte for byte, with members in their original order.
  for (const char* text : {"[[1],[[2],{}],{\"a\":[3]},4]", "{\"a\":{\"b\":[]},\"c\":[{},[]],\"d\":1}", "[[],[]]"}) {
    auto r = qz::json::parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(qz::json::dump(*r), text);
  }
  // A comma is missing after the first member, so the reader stops right behind a value that looks
  // like a credential.
  auto r = qz::json::parse(R"({"token":"sk-secret-value" "next":1})");
  ASSERT_FALSE(r.ok());
  // Syntax failures may give a position and what was expected, but no part of the input. Type
  // failures are different: they do quote the value, as the table's row for string "on" shows.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  // Callers can tell malformed input from other errors by the kind, without looking at the text.
  EXPECT_EQ(r.error().kind(), qz::ErrorKind::parse);

  // Numbers past 64 bits read as floats; -0 is an integer zero.
  auto n = qz::json::from_text<jt::Numbers>(R"({"neg":-9223372036854775808,"big":18446744073709551615,"f":-0})");
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  // Its magnitude is one more than the largest positive 64-bit integer, so the digits cannot be
  // read as a signed number and negated afterwards.
  EXPECT_EQ(n->neg, INT64_MIN);
  // The largest unsigned value still has to come through as an exact integer.
  EXPECT_EQ(n->big, UINT64_MAX);
  // One past the largest u64 turns into a float, so the refusal is about the type and not the
  // range. The value begins at column 16 and has 20 digits, so its last digit is at column 35.
  EXPECT_EQ(qz::json::from_text<jt::Numbers>(R"({"neg":0,"big":18446744073709551616,"f":0})").error().message(),
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 35");
}

// Integers of every length read exactly, whatever stops them.
TEST(JsonRead, IntegersOfEveryLengthAndWhatEndsThem) {
  // Twenty digits, of which the loop uses prefixes of up to 19. The longest, 1234567890987654321,
  // still fits a signed 64-bit integer, so one text can serve both neg and big.
  const std::string digits = "12345678909876543210";
  for (std::size_t n = 1; n <= 19; ++n) {
    const std::string text = digits.substr(0, n);
    // The standard library supplies the expected value, independently of the reader under test.
    const std::uint64_t want = std::stoull(text);
    // What follows the last digit varies between a brace, a space and a newline, while the number
    // in neg is ended by a comma.
    for (const std::string& after : {std::string("}"), std::string(" }"), std::string("\n}")}) {
      SCOPED_TRACE(text + after);
      // For n = 3 and a plain brace this gives {"neg":-123,"f":1,"big":123}.
      const std::string json = R"({"neg":-)" + text + R"(,"f":1,"big":)" + text + after;
      auto r = qz::json::from_text<jt::Numbers>(json);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->big, want);
      // Converted to signed before negating, because the minus on an unsigned value would wrap
      // around.
      EXPECT_EQ(r->neg, -static_cast<std::int64_t>(want));
    }
    // A fraction or an exponent inside the next eight bytes makes it a float.
    auto f = qz::json::from_text<jt::Numbers>(R"({"neg":0,"big":0,"f":)" + text + ".5e1}");
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    // With one digit the text is 1.5e1, which is 15. The comparison allows a few units in the last
    // place between the two conversions.
    EXPECT_DOUBLE_EQ(f->f, std::stod(text + ".5e1"));
  }
  // Exactly eight digits and then a stray letter. They fill columns 16 to 23, so the x at column
  // 24 must be reported, not swallowed with the digits.
  EXPECT_EQ(qz::json::from_text<jt::Numbers>(R"({"neg":0,"big":12345678x,"f":0})").error().message(),
            "expected `,` or `}` at line 1 column 24");
  // Thirty digits are beyond any 64-bit integer but well within a double, so parsing succeeds and
  // gives a number.
  EXPECT_FALSE(qz::json::parse("[123456789012345678901234567890]").value().is_null());
  // The smallest and largest numbers of eight digits, then the first of nine: a loss or a shift
  // where a group of eight ends would show in the output.
  EXPECT_EQ(qz::json::dump(qz::json::parse("[0,10000000,99999999,100000000]").value()),
            "[0,10000000,99999999,100000000]");
  // The bytes on either side of the digits in ASCII end a number as any other byte does.
  EXPECT_EQ(qz::json::dump(qz::json::parse("[1234567890123,9876543210987654321]").value()),
            "[1234567890123,9876543210987654321]");
  // In ASCII '/' comes just before '0' and ':' just after '9', so a digit test that is off by one
  // would accept them. The third text has its colon at index 8, which is column 9; the other two
  // have twelve digits after the bracket, so their stray byte is at column 14.
  for (const char* text : {"[123456789012/]", "[123456789012:]", "[1234567:0000000]"})
    EXPECT_EQ(qz::json::parse(text).error().message(),
              std::string("expected `,` or `]` at line 1 column ") + (text[8] == ':' ? "9" : "14"))
        << text;
}

// Whether a number is out of range must depend on its value, not on how long its digits or its
// exponent are.
TEST(JsonRead, NumbersBeyondTheDoubleRangeAndLoneSurrogates) {
  auto read = [](const std::string& text) {
    auto r = qz::json::parse(text);
    // Successes are compared as written-out text, so 0.0 and -0.0 stay distinct, which a
    // comparison of doubles would not show.
    return r.ok() ? qz::json::dump(*r) : r.error().message();
  };
  // A 1 followed by 310 zeros is 1e310, still too large after e-1. A 1 behind 323 zeros in the
  // fraction is 1e-324, less than half the smallest subnormal, so it rounds to zero.
  const std::string zeros310(310, '0'), zeros323(323, '0');
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // A range failure names the last character of the number: "[1e309" ends at column 6. A lone
  // trailing surrogate is reported at its last hex digit, column 8, but a leading one is judged
  // after the following escape has been read, at column 14.
  const Case cases[] = {
      // Too large fails, too small reads as zero, however the value is spelled.
      {"large by exponent", "[1e309]", "number out of range at line 1 column 6"},
      {"large by digits, negative exponent", "[1" + zeros310 + "e-1]", "number out of range at line 1 column 315"},
      {"large by digits alone", "[1" + zeros310 + "]", "number out of range at line 1 column 312"},
      {"large negative", "[-1.5e400]", "number out of range at line 1 column 9"},
      {"large with a long exponent", "[1e99999999999999999999999]", "number out of range at line 1 column 26"},
      {"small by exponent", "[1e-324]", "[0.0]"},
      {"small by fraction digits", "[0." + zeros323 + "1]", "[0.0]"},
      {"small by digits and exponent", "[0." + zeros323 + "1e-5]", "[0.0]"},
      {"small with a long exponent", "[-1e-99999999999999999999999]", "[-0.0]"},
      {"small integer part, huge negative exponent", "[123456e-400]", "[0.0]"},
      {"largest finite", "[1.7976931348623157e308]", "[1.7976931348623157e308]"},
      {"smallest subnormal", "[5e-324]", "[5e-324]"},
      {"zero with a huge exponent", "[0e99999]", "[0.0]"},
      // Surrogate escapes are named by the half that is alone.
      {"lone trailing", R"(["\uDFAA"])", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"leading then trailing", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"trailing then leading", R"(["\ude00\ud83d"])", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"leading then not a trailing", R"(["\ud83d\u0041"])",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"leading alone", R"(["\ud83dx"])", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.what;
}

// A stream yields values one after another, with or without spaces between them; here they are two
// objects and an array form of the same record.
TEST(JsonRead, SeveralValuesOnOneLine) {
  qz::json::TextStream s("{\"crash_reports\":true}{\"crash_reports\":false}  [true] \n");
  std::vector<bool> got;
  // more() has to come before each next(): it also settles that the space and newline at the end
  // are not a further value.
  while (s.more()) {
    auto r = s.next<jt::SystemSetTelemetryParams>();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    got.push_back(r->crash_reports);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));

  // The second value is well-formed JSON but has the wrong type for its field.
  qz::json::TextStream bad("[true] {\"crash_reports\":1}");
  ASSERT_TRUE(bad.more());
  ASSERT_TRUE(bad.next<jt::SystemSetTelemetryParams>().ok());
  ASSERT_TRUE(bad.more());
  auto r = bad.next<jt::SystemSetTelemetryParams>();
  ASSERT_FALSE(r.ok());
  // The column counts from the start of the stream's text, not of the value: the second object
  // opens at column 8 and its 1 stands at column 25.
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a boolean at line 1 column 25");
  // A failure ends the stream although a closing brace is still unread, so a loop over more()
  // cannot go on from the middle of a broken value.
  EXPECT_FALSE(bad.more());
}

}  // namespace

// Strings are scanned many bytes at a time: a quote, escape, control byte or multi-byte character must be
// found wherever it falls, at every offset from a block's start and in the bytes after the last block.
TEST(JsonRead, StringBytesAreFoundWhereverTheyFall) {
  // The head grows from 0 to 39 bytes, which moves the interesting byte one place further in every
  // round.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string head(at, 'a');
    // Between 1 and 7 bytes, in a cycle: 1 for at = 0, 7 for at = 6, then 1 again. This varies the
    // distance to the end of the text as well.
    const std::string tail(at % 7 + 1, 'z');
    auto read = [](const std::string& text) { return qz::json::from_text<std::string>(text); };

    // 0x7F is an ordinary character in a JSON string; the control characters that must be escaped
    // are those below 0x20.
    auto plain = read("\"" + head + "\x7f\"");
    ASSERT_TRUE(plain.ok()) << at;
    EXPECT_EQ(*plain, head + "\x7f");

    // The JSON text holds \n and then \" before the tail. The escaped quote must not be taken for
    // the end of the string.
    auto escaped = read("\"" + head + "\\n\\\"" + tail + "\"");
    ASSERT_TRUE(escaped.ok()) << at;
    EXPECT_EQ(*escaped, head + "\n\"" + tail);

    // A two-byte and a four-byte character side by side, so at some offsets one of them straddles
    // a block boundary.
    auto wide = read("\"" + head + "\xC3\xA9\xF0\x9F\x98\x80" + tail + "\"");
    ASSERT_TRUE(wide.ok()) << at;
    EXPECT_EQ(*wide, head + "\xC3\xA9\xF0\x9F\x98\x80" + tail);

    // A short string at the text's end, read with the bytes before it (quotes, an escape) in its block.
    auto two = qz::json::from_text<std::vector<std::string>>("[\"" + head + "\\\"\",\"" + tail + "\"]");
    ASSERT_TRUE(two.ok()) << at;
    EXPECT_EQ(*two, (std::vector<std::string>{head + "\"", tail}));

    // The opening quote is column 1 and the head fills the next at columns, so the offending byte
    // is at at + 2: column 2 for an empty head.
    const std::string column = " at line 1 column " + std::to_string(at + 2);
    auto control = read("\"" + head + "\x01" + tail + "\"");
    ASSERT_FALSE(control.ok()) << at;
    EXPECT_EQ(control.error().message(), "control character (\\u0000-\\u001F) found while parsing a string" + column);

    // C0 AF is an overlong encoding of '/', which UTF-8 forbids. The failure points at the first
    // of the two bytes.
    auto invalid = read("\"" + head + "\xC0\xAF" + tail + "\"");
    ASSERT_FALSE(invalid.ok()) << at;
    EXPECT_EQ(invalid.error().message(), "invalid unicode code point" + column);

    // No closing quote: the last byte present is at column at + 1, and that is where the end of
    // input is reported.
    auto open = read("\"" + head);
    ASSERT_FALSE(open.ok()) << at;
    EXPECT_EQ(open.error().message(), "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
  }
}
