/*
 * Runs interaction requests and the schema validator on JSON literals. A table case goes through
 * check, which reads the request and the decision, calls validate_decision and reduces the result
 * to its refusal text, empty for acceptance. The schema tests mostly call check_against_schema
 * directly, whose result has two layers: an error when the schema is refused, otherwise an
 * optional that is nullopt for a fitting value and else holds the JSON Pointer of the failing
 * place. An empty pointer names the top-level value, so "" there is a failure, while "" from check
 * is a pass.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "helpers.hpp"
#include "protocol/approvals.hpp"
#include "protocol/schema_check.hpp"

using namespace qz::protocol;
using approvals::ApprovalDecision;
using interactions::InteractionRequest;

namespace {

// Bad JSON is recorded as a test failure by read_ok, which then hands back a default request, so
// the calling case still runs to its end.
InteractionRequest request(std::string_view json) { return qzt::read_ok<InteractionRequest>(json); }

// An allow-once decision carrying `updated_input`.
std::string answer(std::string_view updated_input) {
  // The argument is pasted in as raw JSON without quoting, so it must be one complete value:
  // "null" gives a null member, "5" a number. That lets the cases send wrongly shaped answers as
  // easily as good ones.
  return std::string(R"({"type":"allow","scope":{"type":"once"},"updated_input":)") + std::string(updated_input) + "}";
}

// "" when accepted, else the text for the user.
std::string check(std::string_view req, std::string_view decision) {
  // The decision is read from a parsed tree, the request from text, so a case passes through both
  // readers before any rule is checked.
  auto d = qzt::tree_ok<ApprovalDecision>(decision);
  auto r = request(req).validate_decision(d);
  return r.ok() ? std::string() : r.error().message();
}

// `color` is required, takes one option and no free text; `extra` is optional, takes several
// options and free text. The flags left out of `color` must read as false, which the rows rely on:
// "crimson" beside a valid "red" is refused.
constexpr const char* kTwoQuestions =
    R"({"kind":"questions","title":"t","questions":[)"
    R"({"id":"color","prompt":"Which color?","options":[{"id":"red","label":"Red"},{"id":"blue","label":"Blue"}],"required":true},)"
    R"({"id":"extra","prompt":"Anything else?","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}],"multiple":true,"allow_custom":true}]})";
// Free text is allowed but several choices are not, so an option and a text together count as two
// choices and are refused, while the text alone passes.
constexpr const char* kCustomSingle =
    R"({"kind":"questions","title":"t","questions":[{"id":"q","prompt":"Name?","options":[{"id":"x","label":"X"}],"allow_custom":true}]})";
// `address` is required but `zip` inside it is not. An answer without fields therefore fails at
// the root, while a bad zip fails at /address/zip.
constexpr const char* kForm =
    R"({"kind":"form","title":"t","schema":{"type":"object","required":["address"],"properties":{"address":{"type":"object",)"
    R"("properties":{"zip":{"type":"string","pattern":"^[0-9]{5}$"}}}}}})";

}  // namespace

// Where an input breaks two rules, the expected text also fixes which check comes first. Two
// questions named `q` with the first one required and unanswered give "Answer required: P",
// because questions are walked in order and the repeat is met at the second. Likewise
// ["red","red"] for a single choice reports too many options before it reports a repeated one.
TEST(Interactions, RefusalTexts) {
  struct Case {
    // `expect` is compared whole, trailing space included: "Invalid form field at " is what a
    // failure at the root gives, since the pointer appended to it is empty.
    std::string req, decision, expect;
  };
  // A plan has nothing of its own to compare the answer with, so these rows depend on the decision
  // alone: its scope, the presence of updated_input and the shape of the answer.
  const std::string plan = R"({"kind":"plan","title":"t"})";
  // An accepted URL. The later rows vary one part at a time: upper case, a port, a fragment, a
  // non-ASCII host or a space in the path still pass, while a space in the host, an empty host,
  // another scheme or a relative path are refused.
  const std::string auth = R"({"kind":"authorization","title":"t","url":"https://example.com/login"})";
  // The rows with reference loops are refused although their answer has no value under `x` or
  // `items`, so the loop is found in the schema and not by following the answer. A "$ref":"#"
  // placed under `properties` is fine, because each round steps one level down: {"x":{"x":{}}}
  // ends after two steps.
  for (
      const auto& c : std::vector<Case>{
          // Declines pass for every kind.
          {R"({"kind":"form","title":"t"})", R"({"type":"deny"})", ""},
          {R"({"kind":"authorization","title":"t"})", R"({"type":"cancel_turn"})", ""},
          // Only allow-once with updated_input answers.
          {plan, R"({"type":"allow","scope":{"type":"session"},"updated_input":{}})",
           "Submit an explicit answer for this interaction"},
          {plan, R"({"type":"allow","scope":{"type":"persist","rule":1},"updated_input":{}})",
           "Submit an explicit answer for this interaction"},
          {plan, R"({"type":"allow","scope":{"type":"once"}})", "Submit an explicit answer for this interaction"},
          {plan, answer("null"), "Submit an explicit answer for this interaction"},  // null reads as none
          {plan, answer("{}"), ""},
          {plan, answer("5"), "Invalid interaction response"},
          {plan, answer(R"({"answers":{},"extra":1})"), "Invalid interaction response"},
          {plan, answer(R"({"answers":{"q":{"selected":["x"],"note":1}}})"), "Invalid interaction response"},
          {plan, answer(R"({"answers":null})"), "Invalid interaction response"},
          {plan, answer(R"({"answers":[]})"), "Invalid interaction response"},
          {plan, answer(R"({"answers":{"q":null}})"), "Invalid interaction response"},
          {plan, answer(R"({"answers":{"q":{"selected":"x"}}})"), "Invalid interaction response"},
          {plan, answer(R"({"feedback":3})"), "Invalid interaction response"},
          {plan, answer(R"([{},null,"fine"])"), ""},
          // Questions.
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red"]}}})"), ""},
          {kTwoQuestions, answer(R"({"answers":{"color":{"text":" \n\t"}}})"), "Answer required: Which color?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{}}})"), "Answer required: Which color?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red"]},"extra":{"text":" \n"}}})"), ""},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red"],"text":"crimson"}}})"),
           "Choose one of the offered options: Which color?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red","red"]}}})"),
           "Choose only one option: Which color?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red"]},"extra":{"selected":["a","a"]}}})"),
           "Invalid selection: Anything else?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["Red"]}}})"), "Invalid selection: Which color?"},
          {kTwoQuestions, answer(R"({"answers":{"color":{"selected":["red"]},"other":{}}})"),
           "Response contains an unknown question"},
          {kCustomSingle, answer(R"({"answers":{"q":{"selected":["x"],"text":"mine"}}})"),
           "Choose only one option: Name?"},
          {kCustomSingle, answer(R"({"answers":{"q":{"text":"mine"}}})"), ""},
          {R"({"kind":"questions","title":"t","questions":[{"id":"q","prompt":"P"}]})",
           answer(R"({"answers":{"q":{"selected":["q"]}}})"), "Invalid selection: P"},
          {R"({"kind":"questions","title":"t","questions":[{"id":"","prompt":"P"}]})", answer("{}"),
           "This question request has invalid or duplicate IDs"},
          // Foreign ids are checked only after every question has passed.
          {R"({"kind":"questions","title":"t","questions":[{"id":"q","prompt":"P"},{"id":"q","prompt":"P2"}]})",
           answer(R"({"answers":{"zzz":{}}})"), "This question request has invalid or duplicate IDs"},
          {R"({"kind":"questions","title":"t","questions":[{"id":"q","prompt":"P","required":true},{"id":"q","prompt":"P2"}]})",
           answer("{}"), "Answer required: P"},
          {R"({"kind":"questions","title":"t"})", answer(R"({"answers":{}})"), ""},
          {R"({"kind":"questions","title":"t"})", answer(R"({"answers":{"q":{}}})"),
           "Response contains an unknown question"},
          // Forms.
          {R"({"kind":"form","title":"t"})", answer("{}"), "This form has no schema"},
          {R"({"kind":"form","title":"t","schema":null})", answer("{}"), "This form has no schema"},
          {R"({"kind":"form","title":"t","schema":{"type":5}})", answer("{}"),
           "This form's schema is not supported; decline or cancel the request"},
          {R"({"kind":"form","title":"t","schema":{"$ref":"http://example.com/schema.json"}})", answer("{}"),
           "This form's schema is not supported; decline or cancel the request"},
          {kForm, answer(R"({"fields":{"address":{"zip":"12345"}}})"), ""},
          {kForm, answer(R"({})"), "Invalid form field at "},
          {kForm, answer(R"({"fields":{"address":{"zip":"abc"}}})"), "Invalid form field at /address/zip"},
          {kForm, answer(R"({"fields":{"address":{"zip":5}}})"), "Invalid form field at /address/zip"},
          {R"({"kind":"form","title":"t","schema":{"type":"array","items":{"type":"string"}}})",
           answer(R"({"fields":["a",1]})"), "Invalid form field at /1"},
          {R"({"kind":"form","title":"t","schema":{"type":"object","properties":{"a/b":{"properties":{"c~d":{"type":"string"}}}}}})",
           answer(R"({"fields":{"a/b":{"c~d":1}}})"), "Invalid form field at /a~1b/c~0d"},
          {R"({"kind":"form","title":"t","schema":{}})", answer("{}"), ""},
          // A schema that applies itself to the same value again is refused instead of recursing without end;
          // recursion that steps into the value ends with it.
          {R"({"kind":"form","title":"t","schema":{"$ref":"#"}})", answer("{}"),
           "This form's schema is not supported; decline or cancel the request"},
          {R"({"kind":"form","title":"t","schema":{"allOf":[{"$ref":"#"}]}})", answer("{}"),
           "This form's schema is not supported; decline or cancel the request"},
          {R"({"kind":"form","title":"t","schema":{"definitions":{"a":{"$ref":"#/definitions/b/"},"b":{"$ref":"#/definitions/a"}},)"
           R"("properties":{"x":{"$ref":"#/definitions/a"}}}})",
           answer("{}"), "This form's schema is not supported; decline or cancel the request"},
          {R"({"kind":"form","title":"t","schema":{"definitions":{"a":{"anyOf":[{"type":"string"},{"not":{"$ref":"#/definitions/b"}}]},)"
           R"("b":{"dependencies":{"k":{"$ref":"#/definitions/a"}}}},"items":{"$ref":"#/definitions/a"}}})",
           answer("{}"), "This form's schema is not supported; decline or cancel the request"},
          {R"({"kind":"form","title":"t","schema":{"type":"object","properties":{"x":{"$ref":"#"}},"additionalProperties":false}})",
           answer(R"({"fields":{"x":{"x":{}}}})"), ""},
          {R"({"kind":"form","title":"t","schema":{"type":"object","properties":{"x":{"$ref":"#"}},"additionalProperties":false}})",
           answer(R"({"fields":{"x":{"y":1}}})"), "Invalid form field at /x"},
          // Authorizations.
          {auth, answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"http://localhost:8080/cb?x=1"})", answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"HTTPS://EXAMPLE.com"})", answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"https://example.com/cb#state=1"})", answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"https://bücher.de/login"})", answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"https://example.com/a b"})", answer("{}"), ""},
          {R"({"kind":"authorization","title":"t","url":"https://exa mple.com/"})", answer("{}"),
           "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t","url":"ftp://example.com"})", answer("{}"),
           "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t","url":"/login"})", answer("{}"),
           "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t","url":"https://"})", answer("{}"),
           "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t","url":"mailto:a@b.c"})", answer("{}"),
           "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t"})", answer("{}"), "This authorization request has no valid web URL"},
          {R"({"kind":"authorization","title":"t","url":"https://example.com"})",
           R"({"type":"allow","scope":{"type":"session"}})", "Submit an explicit answer for this interaction"},
      }) {
    // A non-fatal check, so one wrong row doesn't hide the rest; both inputs are printed because
    // the rows have no names.
    EXPECT_EQ(check(c.req, c.decision), c.expect) << c.req << "\n" << c.decision;
  }
}

// Covers response(), which turns an allowing decision into the typed answer.
TEST(Interactions, Response) {
  // The request has no questions, yet the decision below answers `b` and `a`. validate_decision
  // would call those unknown, but response() reads them without comparing them to the request, so
  // it is no substitute for validation.
  auto req = request(R"({"kind":"questions","title":"t"})");
  // A null `text` is read without error, unlike a null `answers` or a null entry for one question,
  // which the table above refuses.
  auto d = qzt::tree_ok<ApprovalDecision>(
      answer(R"({"answers":{"b":{"selected":["x"]},"a":{"text":null}},"feedback":"ok"})"));
  auto r = req.response(d);
  // Must stop the test here, since the lines below dereference the result.
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->answers.size(), 2u);
  EXPECT_EQ(r->answers.begin()->first, "a");  // ascending id order
  EXPECT_EQ(r->answers.at("b").selected, std::vector<std::string>{"x"});
  // Absent fields become a JSON null. This is the value a form's schema is then applied to, which
  // is why an empty answer fails a schema that wants an object.
  EXPECT_TRUE(r->fields.is_null());
  EXPECT_EQ(r->feedback, "ok");
  auto deny = qzt::tree_ok<ApprovalDecision>(R"({"type":"deny"})");
  // A decline passes validate_decision but carries no answer, so response() returns an error for
  // it. A caller has to tell declines apart before asking for the answer.
  EXPECT_EQ(req.response(deny).error().message(), "Submit an explicit answer for this interaction");
  // An empty object is a complete answer with nothing filled in, not a missing one.
  auto empty = req.response(qzt::tree_ok<ApprovalDecision>(answer("{}")));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->answers.empty());
  EXPECT_FALSE(empty->feedback);
}

// The validator against the published JSON Schema test suite, for the drafts and keywords it claims.
TEST(SchemaCheck, PublishedTestSuite) {
  const std::filesystem::path root = "/usr/share/json-schema-test-suite/tests";
  // The suite lives outside the source tree, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists(root))
    GTEST_SKIP() << "json-schema-test-suite is not installed (scripts/setup.sh installs it)";
  // Not claimed: references to other documents, which are refused on purpose (a form's schema never
  // loads anything); the groups below use them, some through a remote "$id" base.
  const std::set<std::string> skip_files = {"refRemote.json",
                                            "definitions.json"};  // the latter refers to the meta-schema
  // Groups are matched by their exact description, so a group that the suite renames is run again.
  const std::set<std::string> skip_groups = {"remote ref, containing refs itself",
                                             "Recursive references between schemas"};
  // Counts the cases that reached a verdict; the final check depends on it.
  int run = 0;
  for (const char* draft : {"draft4", "draft7"}) {
    // The iterator doesn't descend, so cases in subfolders, such as the suite's `optional` ones,
    // are not run.
    for (const auto& entry : std::filesystem::directory_iterator(root / draft)) {
      if (entry.path().extension() != ".json" || skip_files.count(entry.path().filename().string())) continue;
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      auto groups = qz::json::parse(ss.str());
      // A file that doesn't parse ends the whole test, because the loop below dereferences the
      // result.
      ASSERT_TRUE(groups.ok()) << entry.path();
      for (const auto& group : *groups) {
        if (skip_groups.count(group["description"].get<std::string>())) continue;
        // A copy, because the draft marker may be added to it while the loaded groups stay const.
        qz::json::Value schema = group["schema"];
        // Drafts 4 and 7 read some keywords differently: exclusiveMaximum is a boolean in the
        // first and a number in the second. The draft 4 schemas are therefore marked unless they
        // name a draft themselves. Only an object can carry the marker, hence the type test.
        if (std::string(draft) == "draft4" && schema.is_object() && !schema.contains("$schema"))
          schema["$schema"] = "http://json-schema.org/draft-04/schema#";
        for (const auto& t : group["tests"]) {
          std::string name = std::string(draft) + "/" + entry.path().filename().string() + ": " +
                             group["description"].get<std::string>() + ": " + t["description"].get<std::string>();
          auto r = interactions::check_against_schema(schema, t["data"]);
          // A refused schema is a failure here, not a skip: what isn't claimed was filtered out
          // above. The `continue` also keeps it out of the count.
          if (!r.ok()) {
            ADD_FAILURE() << name << ": schema refused: " << r.error().message();
            continue;
          }
          // The optional holds the failing place, so an empty one means valid; hence the negation.
          EXPECT_EQ(!r->has_value(), t["valid"].get<bool>()) << name;
          ++run;
        }
      }
    }
  }
  // Without this floor the test would pass with nothing checked, for example if the folders were
  // empty or the filters dropped everything.
  EXPECT_GT(run, 500);
}

// A long pasted answer against a pattern or a date format is checked, not the end of the daemon: the
// standard regex matcher recurses once per character.
TEST(Interactions, LongAnswersAgainstPatterns) {
  // One matcher frame per character means 200000 frames; at even 100 bytes each that is about 20
  // MB, more than the usual 8 MB main stack on Linux.
  const std::string long_text(200000, 'a');
  auto schema = [](const char* text) { return *qz::json::parse(text); };
  // A group repeated over the whole text, which matches, so the expected result is nullopt.
  auto pattern = interactions::check_against_schema(
      schema(R"({"type":"object","properties":{"x":{"type":"string","pattern":"^(a|b)*$"}}})"),
      qz::json::Value{{"x", long_text}});
  ASSERT_TRUE(pattern.ok());
  EXPECT_EQ(*pattern, std::nullopt);
  // The one bad character comes last, so the mismatch shows only after the full run has been
  // consumed. It must come back as an ordinary failure at /x.
  auto mismatch = interactions::check_against_schema(
      schema(R"({"type":"object","properties":{"x":{"type":"string","pattern":"^(a|b)*$"}}})"),
      qz::json::Value{{"x", long_text + "c"}});
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(*mismatch, "/x");
  // Only completion is asserted: the over-long year must not exhaust the stack, and the verdict on
  // it is left open.
  auto date = interactions::check_against_schema(schema(R"({"type":"string","format":"date"})"),
                                                 qz::json::Value(std::string(200000, '1') + "-01-01"));
  ASSERT_TRUE(date.ok());
}

// Patterns come from the harness and answers from the client: a pattern that backtracks without end gives
// up within a bound of work and refuses the value, in `pattern` and in `patternProperties` alike.
TEST(SchemaCheck, CatastrophicPatternsFinishAsFailures) {
  // The trailing `b` makes the match fail, and `^(a+)+$` can split 64 letters into groups in 2^63
  // ways, so a search that tries them all would not end in practice.
  const std::string evil = std::string(64, 'a') + "b";
  auto schema = [](const char* text) { return *qz::json::parse(text); };
  auto value = interactions::check_against_schema(
      schema(R"({"type":"object","properties":{"x":{"type":"string","pattern":"^(a+)+$"}}})"),
      qz::json::Value{{"x", evil}});
  // Giving up is not a schema error: the result is ok and names the value, so the user sees an
  // invalid field rather than an unsupported form.
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "/x");
  // Here the pattern is tried on the property's name, not on its value. The value "v" is a string
  // and would satisfy the subschema anyway.
  auto name = interactions::check_against_schema(
      schema(
          R"({"type":"object","properties":{"n":{"type":"object","patternProperties":{"^(a+)+$":{"type":"string"}}}}})"),
      qz::json::Value{{"n", qz::json::Value{{evil, "v"}}}});
  ASSERT_TRUE(name.ok());
  // A name that plainly didn't match would be left unconstrained and pass. One that can't be
  // decided within the bound counts as a failure at that property instead.
  EXPECT_EQ(*name, "/n/" + evil);
  // The same pattern still decides answers it can decide, long ones too.
  auto fine = interactions::check_against_schema(
      schema(R"({"type":"object","properties":{"x":{"type":"string","pattern":"^(a+)+$"}}})"),
      qz::json::Value{{"x", std::string(100000, 'a')}});
  ASSERT_TRUE(fine.ok());
  // The first greedy attempt takes all 100000 letters and matches, so no backtracking is needed
  // and length alone doesn't use up the bound.
  EXPECT_EQ(*fine, std::nullopt);
  // The same limit seen through validate_decision, where it ends as the normal refusal text.
  EXPECT_EQ(check(R"({"kind":"form","title":"t","schema":{"properties":{"x":{"pattern":"^(a+)+$"}}}})",
                  answer(R"({"fields":{"x":")" + evil + R"("}})")),
            "Invalid form field at /x");
}

// patternProperties are matched ahead of the validator and handed to it as lists of names: what they
// select, the order they are tried in and references into them stay as written.
TEST(SchemaCheck, PatternPropertiesKeepTheirMeaning) {
  // `ref` points at the `^s_` subschema through a percent-encoded pointer (%5E is `^`), so that
  // entry must stay reachable under its own name. `s_x` matches both the first and the third
  // pattern: "a" is a string but shorter than 2, so it fails.
  auto schema = *qz::json::parse(
      R"({"type":"object","properties":{"id":{"type":"integer"},"ref":{"$ref":"#/patternProperties/%5Es_"}},)"
      R"("patternProperties":{"^s_":{"type":"string"},"^n_|\\.$":{"type":"number"},"^(s|n)_x$":{"minLength":2}},)"
      R"("additionalProperties":false})");
  // Pointers escape `/` as ~1 and `~` as ~0, so the name `s_a/b~(` is reported as /s_a~1b~0(. Its
  // `(` also shows that names are taken literally, as it would be syntax in a pattern.
  struct Case {
    const char* answer;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"id":1,"s_a":"x","n_b":2,"c.":3})", std::nullopt},
      {R"({"s_a":5})", "/s_a"},
      {R"({"n_b":"x"})", "/n_b"},
      {R"({"other":1})", ""},          // additionalProperties fails on the object
      {R"({"s_x":"a"})", "/s_x"},      // both patterns apply
      {R"({"n_x":1})", std::nullopt},  // minLength leaves numbers alone
      {R"({"ref":"text"})", std::nullopt},
      {R"({"ref":1})", "/ref"},
      {R"({"s_a/b~(":1})", "/s_a~1b~0("},
  };
  for (const auto& c : cases) {
    auto r = interactions::check_against_schema(schema, *qz::json::parse(c.answer));
    ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error().message();
    EXPECT_EQ(*r, c.failure) << c.answer;
  }
  // The answer has no properties to match, yet the schema is refused, so patterns are compiled
  // whether or not a name needs them.
  auto bad =
      interactions::check_against_schema(*qz::json::parse(R"({"patternProperties":{"(":{}}})"), *qz::json::parse("{}"));
  EXPECT_FALSE(bad.ok()) << "a pattern that does not compile refuses the schema";
}

// Numbers the validator would misread: a divisor it would divide by as an integer (0 traps), and integers
// past the signed 64-bit range, which it would wrap negative.
TEST(SchemaCheck, DivisorsAndLargeIntegers) {
  // The expected results differ from what wrapping or truncation would give. 18446744073709551615
  // wraps to -1, which would pass "maximum":10 as an answer and refuse 5 as a limit. 4.5 cut to 4
  // would count as a multiple of 2, and a divisor of 0.5 cut to an integer would be 0.
  struct Case {
    const char* schema;
    const char* answer;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"multipleOf":3})", "9", std::nullopt},
      {R"({"multipleOf":3})", "10", ""},
      {R"({"multipleOf":2})", "4.5", ""},
      {R"({"multipleOf":0.5})", "4.5", std::nullopt},
      {R"({"multipleOf":1})", "-9223372036854775808", std::nullopt},
      {R"({"type":"integer","maximum":10})", "18446744073709551615", ""},
      {R"({"type":"integer","maximum":10})", "9223372036854775808", ""},
      {R"({"minimum":9223372036854775808})", "5", ""},
      {R"({"maximum":18446744073709551615})", "5", std::nullopt},
      {R"({"properties":{"a":{"maximum":10}}})", R"({"a":18446744073709551615})", "/a"},
  };
  for (const auto& c : cases) {
    auto r = interactions::check_against_schema(*qz::json::parse(c.schema), *qz::json::parse(c.answer));
    ASSERT_TRUE(r.ok()) << c.schema << " " << c.answer << ": " << r.error().message();
    EXPECT_EQ(*r, c.failure) << c.schema << " " << c.answer;
  }
  // The first three schemas put `multipleOf` on an object, which the keyword doesn't concern, and
  // are still refused. The divisor is thus checked as part of the schema, nested ones included,
  // before any division.
  for (const char* bad : {R"({"multipleOf":0})", R"({"multipleOf":-1})", R"({"multipleOf":"0"})",
                          R"({"properties":{"a":{"multipleOf":0}}})"}) {
    auto r = interactions::check_against_schema(*qz::json::parse(bad), *qz::json::parse(R"({"a":3})"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "'multipleOf' must be a number greater than 0") << bad;
  }
}

// Checks a string under an address-space limit that leaves room for the check itself but not for a 1 GiB
// stack; exits 0 when the check refused.
[[noreturn]] void check_without_room_for_a_large_stack() {
  // The limit has to be set relative to what the process has already mapped, so the current size
  // is read first, in the form Linux reports it.
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long vm_kib = 0;
  // "VmSize:" is 7 characters long; stoull skips the blanks after it and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  // The shift by 10 turns KiB into bytes, and 256 << 20 adds 256 MiB of headroom, a quarter of the
  // 1 GiB that the stack would need.
  const rlim_t cap = (vm_kib << 10) + (rlim_t{256} << 20);
  const rlimit lim{cap, cap};
  // Exit code 2 marks a failed setup, including a size that was never found, so it can't be
  // mistaken for either outcome of the check. _Exit leaves without running exit handlers or static
  // destructors.
  if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  // The value plainly fits the schema, so an error can come only from the lack of address space.
  auto r = interactions::check_against_schema(*qz::json::parse(R"({"type":"string"})"), qz::json::Value("text"));
  std::_Exit(r.ok() ? 1 : 0);
}

// Without the thread and its reserved stack the check refuses rather than risk the caller's stack.
TEST(SchemaCheckDeathTest, RefusesWhenNoLargeStackCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own reservations do not fit under an address-space limit";
#endif
  // EXPECT_EXIT runs the call in a child process, so the process-wide limit ends with it and the
  // other tests keep their address space. The empty pattern accepts any output on stderr.
  EXPECT_EXIT(check_without_room_for_a_large_stack(), ::testing::ExitedWithCode(0), "");
}

// The date and time formats as the validator has always judged them, now without std::regex.
TEST(SchemaCheck, DateAndTimeFormats) {
  // The day is checked against its month and leap year: 2024-02-29 passes, 2024-02-30 and
  // 2024-04-31 don't. A time needs a zone, so 16:52:45 alone fails. The `email` row shows that a
  // format outside these three is not enforced.
  struct Case {
    const char* format;
    qz::json::Value value;
    bool valid;
    // clang-format off
  } cases[] = {
      {"date", "2024-02-29", true},          {"date", "2024-02-30", false},
      {"date", "2024-04-31", false},         {"date", "2024-08-31", true},
      {"date", "2024-13-01", false},         {"date", "24-1-1", false},
      {"time", "16:52:45Z", true},           {"time", "16:52:45.25+02:00", true},
      {"time", "24:00:00Z", false},          {"time", "16:52:45", false},
      {"date-time", "2022-07-18T16:52:45Z", true}, {"date-time", "2022-06-31t16:52:45z", false},
      {"date-time", "2022-07-18 16:52:45Z", false}, {"email", "anything", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // No `type` is given, so the verdict rests on the format alone.
    qz::json::Value schema{{"format", c.format}};
    auto r = interactions::check_against_schema(schema, c.value);
    ASSERT_TRUE(r.ok()) << c.format << " " << qz::json::dump(c.value) << ": " << r.error().message();
    EXPECT_EQ(!r->has_value(), c.valid) << c.format << " " << qz::json::dump(c.value);
  }
}
