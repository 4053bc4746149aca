// A text is read by a reader compiled for the text source itself (its steps inline) or through the source
// interface (virtual calls). Both must give the same values and the same failures, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_records.hpp"

namespace {

using qz::json::Value;

// "ok: " and the value written back, or the failure.
template <class T>
std::string shown(const qz::Result<T>& r) {
  // Values are compared through their written text, so the type needs a writer but no equality
  // operator. The prefixes keep a string value from passing for a failure message with the same
  // words.
  return r.ok() ? "ok: " + qz::json::to_text(*r) : "error: " + r.error().message();
}

// Neither result is held against a fixed expectation: a mistake that both readers share passes
// here, and the tests with literal messages have to catch it. The type name goes into the failure
// output because the same inputs are used for several types.
template <class T>
void same_both_ways(const std::vector<std::string>& inputs, const char* type) {
  for (const auto& in : inputs) {
    const std::string inline_path = shown(qz::json::from_text<T>(in));
    const std::string virtual_path = shown(jt::through_interface<T>(in));
    // A mismatch does not end the loop, so one run lists the inputs on which the readers differ.
    EXPECT_EQ(inline_path, virtual_path) << type << " <- " << in;
  }
}

// Builds balanced nesting around an optional core: brackets(2, "{}") gives [[{}]]. The core adds
// its own depth, so brackets(127, "{}") nests 128 levels.
std::string brackets(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonTextPaths, InlineAndInterfaceReadersAgree) {
  // clang-format off
  const std::vector<std::string> values = {
      // Valid, with white space everywhere it may stand.
      "null", "true", " false ", "0", "-0", "\"\"", "[]", "{}", " [ 1 , { \"a\" : [ null ] } ] ",
      R"({"a":1,"b":{"c":[true,false,null]},"a":2})",
      // Escapes and multi-byte text.
      R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      R"({"k\u0065y":"v\u0061lue"})",
      // Numbers at their edges.
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.7976931348623157e308", "1e309", "-1e309", "5e-324",
      "1e-400", "0.0", "-0.0", "1E+2", "1e-2", "123456789012345678901234567890",
      // Refused syntax.
      "", " ", "{", "[", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]", "01", "+1", "1.", ".5",
      "1e", "1e+", "-", "-a", "NaN", "tru", "nul", "fals", "'a'", "\"a", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xE2\x82\"", "\xEF\xBB\xBF{}", "[1] x", "{} {}", "[\"a\",", "{\"a\":1", "{\"a\"",
      // Nesting up to the limit and past it.
      brackets(127), brackets(128), brackets(200), brackets(127, "{}"), brackets(126, "{\"a\":[]}"),
  };
  // clang-format on
  same_both_ways<Value>(values, "Value");
  // The same texts go through narrower targets on purpose. Most of them are of the wrong kind for
  // a given target, so the wording and column of the refusals are compared along with the values
  // that fit.
  same_both_ways<std::string>(values, "string");
  same_both_ways<std::vector<Value>>(values, "vector<Value>");
  same_both_ways<double>(values, "double");
  // Few of the listed integers fit in -128 to 127, which makes this mostly a comparison of range
  // failures.
  same_both_ways<std::int8_t>(values, "i8");
  // Here 18446744073709551615 is the largest value that fits and 18446744073709551616 the first
  // that does not; for the signed type below, the same step lies between 9223372036854775807 and
  // 9223372036854775808.
  same_both_ways<std::uint64_t>(values, "u64");
  same_both_ways<std::int64_t>(values, "i64");
  same_both_ways<bool>(values, "bool");
  // An optional adds a case the plain targets lack: null is a value for it, namely none, and not a
  // refusal.
  same_both_ways<std::optional<std::uint32_t>>(values, "optional<u32>");

  // The numbers sit just past their ranges: 128 and -129 for the eight-bit small, -1 and
  // 4294967296 for the 32-bit count. Arrays stand for the positional form, once with the full set
  // of members and once cut off after two.
  const std::vector<std::string> records = {
      // Every reading class of an open record.
      R"({"name":"n","count":3,"small":-128,"ratio":0.5,"flag":true,"tags":["a","b"],"sizes":{"x":1},"any":{"d":[1]},"maybe_any":null,"scope":"session","note":"x","size":7})",
      R"({"name":"n","any":null,"unknown":[{"deep":[1,2,{"x":"\u0041"}]}]})",
      R"(["n",1,2,3.5,false,[],{},null,null,{"persist":null},"x",9])",
      R"(["n",1])",
      R"({"name":"n"})",
      R"({"any":1})",
      R"({"name":"a","name":"b","any":1})",
      R"({"name":1,"any":1})",
      R"({"name":"n","any":1,"small":128})",
      R"({"name":"n","any":1,"small":-129})",
      R"({"name":"n","any":1,"count":-1})",
      R"({"name":"n","any":1,"count":4294967296})",
      R"({"name":"n","any":1,"ratio":"x"})",
      R"({"name":"n","any":1,"size":-1})",
      R"({"name":"n","any":1,"size":1.5})",
      R"({"name":"n","any":1,"scope":"never"})",
      R"({"name":"n","any":1,"scope":{"once":null,"session":null}})",
      R"({"name":"n","any":1,"scope":{"once":1}})",
      R"({"name":"n","any":1,"scope":7})",
      R"({"name":"n","any":1,"tags":"a"})",
      R"({"name":"n","any":1,"sizes":[1]})",
      R"({"name":"n","any":1,"tags":["a",]})",
      R"({"name":"n\ud800","any":1})",
      R"({"name":"n","any":)" + brackets(130) + "}",
      "[]",
      "1",
      "\"s\"",
      "null",
  };
  same_both_ways<jt::Probe>(records, "Probe");
  // These texts were laid out for Probe; reading them as another record compares how members are
  // handled that this type does not share.
  same_both_ways<jt::Numbers>(records, "Numbers");

  // clang-format off
  const std::vector<std::string> closed = {
      R"({"crash_reports":true})", R"({"crash_reports":true,"x":1})", R"({"x":1})", "[true]", "[]", "[true,false]",
      R"({"crash_reports":true,"crash_reports":false})", R"({"session_id":"s","issue":null})", R"(["s"])",
      R"(["s",null])", R"({"session_id":"s","issue":"i","other":1})", R"({"mode":"persist"})", R"({"mode":{"once":null}})",
      R"({"mode":{"session":{}}})", R"({"mode":"sometimes"})", R"({"mode":})",
  };
  // clang-format on
  same_both_ways<jt::SystemSetTelemetryParams>(closed, "SystemSetTelemetryParams");
  // The list mixes texts for three types, so each type also meets members that belong to the
  // others, and both readers must refuse or accept those alike.
  same_both_ways<jt::SetIssue>(closed, "SetIssue");
  same_both_ways<jt::KeepAwakeParams>(closed, "KeepAwakeParams");
  // The four texts give b alone, a alone, a single positional element, and a number for a, so
  // leaving out either member is compared as well as filling it.
  same_both_ways<jt::DefFirst>({R"({"b":"x"})", R"({"a":"x"})", R"(["x"])", R"({"a":1,"b":"x"})"}, "DefFirst");

  // clang-format off
  const std::vector<std::string> tagged = {
      R"({"type":"allow","scope":"session"})", R"({"scope":"once","type":"allow","updated_input":{"a":[1]}})",
      R"({"type":"deny"})", R"({"type":"deny","message":"no","message":"again"})", R"({"type":"cancel_turn","x":1})",
      R"(["cancel_turn"])", R"(["cancel_turn",1])", R"(["deny","why"])", R"({"type":"other"})", R"({"scope":"once"})",
      R"({"type":"allow","type":"deny"})", R"({"type":1})", R"([])", R"("allow")",
      R"({"type":"batch","decisions":[{"type":"allow","scope":"once"},["deny",null]]})",
      R"({"type":"single","decision":{"type":"allow","scope":"never"}})",
      R"({"type":"single","decision":{"type":"deny","message":)" + brackets(126) + "}}",
      R"({"type":"single","decision":)",
      // The tag first, as the daemon writes it: read straight into the kind, every failure where and as the
      // members set aside would give it.
      R"({"type":"allow","scope":7})", R"({"type":"allow"})", R"({"type":"allow","scope":"once","type":"allow"})",
      R"({"type":"cancel_turn","type":"deny"})", R"({"type":"cancel_turn","x":[1,}})",
      R"({"type":"allow","scope":{"session":{}}})", R"({"type":"allow","scope":"once","scope":"session"})",
      R"({"type":"allow","scope":"once","updated_input":{"a":1,"b":[2],"a":3}})",
      R"({"type":"allow","scope":"once","x":[1,]})", R"({"type":"allow","scope":"once")",
      R"({"type":"allow","scope":"once","updated_input":1e999})", R"({"type":"deny","message":"no"} x)",
      R"( { "type" : "deny" , "message" : null } )", R"({"type":"deny","message":"m"})", R"({"type":"deny"})",
      R"({"type":"single","decision":{"type":"allow","scope":"once","type":"deny"}})",
      R"({"type":"single","decision":{"type":"allow","scope":"once"},"decision":null})",
      R"({"type":"batch","decisions":[{"type":"allow","scope":"once"},{"type":"allow","scope":1}]})",
      R"({"type":"batch","decisions":[{"type":"deny"},{"message":"m","type":"deny"},["cancel_turn"]]})",
      R"({"type":"single","decision":{"type":"allow","scope":"once","updated_input":)" + brackets(130) + "}}",
      R"({"type":"single","decision":{"type":"allow","scope":"once","updated_input":)" + brackets(120) + "}}",
  };
  // clang-format on
  same_both_ways<jt::Decision>(tagged, "Decision");
  // allow, deny and cancel_turn are kinds of Decision, single and batch kinds of Envelope. Running
  // one list through both types makes the unknown kind a case for each, next to the texts that
  // fit.
  same_both_ways<jt::Envelope>(tagged, "Envelope");
}

// Several values on one line are read with the inline reader too: each failure and each end is where the
// interface reader finds it.
TEST(JsonTextPaths, StreamsOfValuesAgree) {
  // Four values, split by blanks and a line break. The third has a number where a bool belongs, so
  // the fourth, [true], must not be reached.
  const std::string line = "{\"crash_reports\":true} [false]\n{\"crash_reports\":1} [true]";
  qz::json::TextStream stream(line);
  std::vector<std::string> got;
  while (stream.more()) got.push_back(shown(stream.next<jt::SystemSetTelemetryParams>()));

  // Rebuilds by hand what the stream should give, one value at a time through the interface
  // reader.
  std::vector<std::string> want;
  std::size_t pos = 0;
  for (;;) {
    // The probe finds out whether a value is left; the read below then starts at the offset where
    // the probe stands after that check.
    qz::json::TextSource probe(line, pos);
    if (probe.at_end()) break;
    std::size_t consumed = 0;
    auto r = qz::json::detail::run_read<jt::SystemSetTelemetryParams>([&](jt::SystemSetTelemetryParams& out) {
      qz::json::TextSource s(line, probe.offset());
      // The reference has the interface type, and that selects the reader with virtual calls.
      // Handing over s itself would compare the inline reader with itself.
      qz::json::Source& any = s;
      qz::json::read_value(any, out);
      // Taken inside the callback because s ends with it; it counts only if the read succeeded.
      consumed = s.offset();
    });
    want.push_back(shown(r));
    // A failed read leaves no known start for the next value, so the position jumps to the end and
    // the loop stops, as the stream does.
    pos = r.ok() ? consumed : line.size();
  }
  EXPECT_EQ(got, want);
  // Two lists could agree and still be wrong, for instance both empty. Three is two values and one
  // failure.
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
