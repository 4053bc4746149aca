/*
 * Pins the JSON form of approval requests and decisions: the exact text written, the loose shapes
 * that still read, and the wording of the errors for input that doesn't. Requests are read
 * straight from text with `read_ok` and `read_error`, while decisions mostly go through a tree
 * with `tree_ok` and `tree_error`, which word some failures differently. The expected strings are
 * compared literally, so renaming or reordering a field, or changing a default, shows up here. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/approvals.hpp"

using namespace qz::protocol;
using approvals::ApprovalDecision;
using approvals::ApprovalRequest;
using approvals::ApprovalSubject;

namespace {

// Fixes the target type so that the tables further down can hold bare JSON text.
ApprovalDecision decision(std::string_view json) { return qzt::tree_ok<ApprovalDecision>(json); }

}  // namespace

TEST(ApprovalRequest, WrittenFormAndRoundTrip) {
  ApprovalRequest q{"a-1", "s", "t", ApprovalSubject::Question{"Proceed?", {}}, std::nullopt, {}, {}};
  // Empty and unset members are written out, as `[]` or `null`, and not left out.
  EXPECT_EQ(
      qzt::round_trip(q),
      R"({"id":"a-1","session":"s","turn":"t","subject":{"type":"question","prompt":"Proceed?","options":[]},"reason":null,"suggestions":[],"extras":null})");
  // Reading is looser than writing: the members come in another order, `type` follows `prompt`,
  // the unknown `x` is ignored, and the absent `options`, `reason`, `suggestions` and `extras`
  // take the values `q` has.
  EXPECT_EQ(qzt::read_ok<ApprovalRequest>(
                R"({"subject":{"prompt":"Proceed?","type":"question"},"turn":"t","session":"s","id":"a-1","x":1})"),
            q);

  interactions::InteractionRequest ir;
  ir.kind = interactions::InteractionKind::questions;
  ir.title = "Pick";
  // The four trailing flags are positional: multiple, allow_custom, required and secret, as the
  // written text below confirms. Swapping two of them would still compile.
  ir.questions.push_back({"q1", "Which?", {{"o1", "One", std::nullopt}}, false, true, true, false});
  // One request for each of the five subject kinds. The JSON values put `b` before `a` and `z`
  // before `a`, so a writer that sorted keys would give different text. Later checks pick entries
  // by index, so new ones belong at the end.
  std::vector<ApprovalRequest> all = {
      {"a-2",
       "s",
       "t",
       ApprovalSubject::Interaction{ir},
       "why",
       {{"always", *qz::json::parse(R"({"b":1,"a":2})")}},
       *qz::json::parse(R"({"z":[1],"a":null})")},
      {"a-3", "s", "t", ApprovalSubject::Command{{"rm", "-rf"}, ""}, std::nullopt, {}, {}},
      {"a-4", "s", "t", ApprovalSubject::FileWrite{"p", {"@@ -1 +1 @@", false}}, std::nullopt, {}, {}},
      {"a-5", "s", "t", ApprovalSubject::Tool{"Bash", qz::json::Value()}, std::nullopt, {}, {}},
      q,
  };
  for (const auto& r : all) qzt::round_trip(r);
  EXPECT_EQ(
      qz::json::to_text(all[0].subject),
      R"({"type":"interaction","request":{"kind":"questions","title":"Pick","message":null,"questions":[{"id":"q1","prompt":"Which?",)"
      R"("options":[{"id":"o1","label":"One","description":null}],"multiple":false,"allow_custom":true,"required":true,"secret":false}],)"
      R"("schema":null,"url":null}})");
  EXPECT_EQ(qz::json::to_text(all[2].subject),
            R"({"type":"file_write","path":"p","diff":{"unified":"@@ -1 +1 @@","synthetic_hunks":false}})");
  // The boot summary's list.
  std::string list = "[" + qz::json::to_text(all[0]) + "," + qz::json::to_text(all[1]) + "]";
  // The assertion on `ok()` has to come before the list is used, since a failed read has no list
  // to look into. An empty array is a successful read of nothing, whereas an object is refused.
  auto pending = approvals::read_pending(list);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_EQ(pending->at(0), all[0]);
  EXPECT_TRUE(approvals::read_pending("[]").value().empty());
  EXPECT_FALSE(approvals::read_pending("{}").ok());
  EXPECT_EQ(approvals::new_approval_id().size(), 38u);
}

TEST(ApprovalRequest, ReadFailures) {
  // Stops right after `"subject":`, so a row using it supplies the subject, any later members and
  // the closing brace.
  const std::string head = R"({"id":"a","session":"s","turn":"t","subject":)";
  struct Case {
    std::string text;
    std::string error_start;
  };
  // A default covers an absent member, not a null one: leaving out `suggestions` is fine, but
  // `"suggestions":null` fails because a sequence is expected. Names must match exactly, so
  // `file-write` and `Plan` are refused. In the last row the array has one element more than the
  // seven fields, which the text reader reports as trailing characters.
  for (
      const auto& c : std::vector<Case>{
          {R"({"id":"a","session":"s","subject":{"type":"question","prompt":"p"}})", "missing field `turn`"},
          {head + R"({"type":"question","prompt":"p"},"suggestions":null})", "invalid type: null, expected a sequence"},
          {head + R"({"type":"question","prompt":"p","options":null}})", "invalid type: null, expected a sequence"},
          {head + R"({"type":"tool","name":"n"}})", "missing field `input`"},
          {head + R"({"type":"command","argv":"ls","cwd":"/"}})", "invalid type: string \"ls\", expected a sequence"},
          {head + R"({"type":"command","argv":[1],"cwd":"/"}})", "invalid type: integer `1`, expected a string"},
          {head + R"({"type":"file-write","path":"p"}})",
           "unknown variant `file-write`, expected one of `interaction`, `command`, `file_write`, `tool`, `question`"},
          {head + R"({"type":"approve"}})",
           "unknown variant `approve`, expected one of `interaction`, `command`, `file_write`, `tool`, `question`"},
          {head + R"({"type":"file_write","path":"p","diff":null}})",
           "invalid type: null, expected struct UnifiedDiff"},
          {head + R"({"type":"question","prompt":"p"},"suggestions":[{"rule":1}]})", "missing field `label`"},
          {head + R"({"type":"question","prompt":"p"},"suggestions":[5]})",
           "invalid type: integer `5`, expected struct RuleSuggestion"},
          {head + R"("question"})",
           "invalid type: string \"question\", expected internally tagged enum ApprovalSubject"},
          {head + R"({"type":"interaction","request":{"kind":"Plan","title":"t"}}})",
           "unknown variant `Plan`, expected one of `questions`, `plan`, `form`, `authorization`"},
          {head + R"({"type":"interaction","request":{"kind":"plan","title":"t","title":"u"}}})",
           "duplicate field `title`"},
          {head + R"({"type":"interaction","request":{}}})", "missing field `kind`"},
          {head + R"({"type":"interaction","request":{"kind":"plan","title":"t","questions":null}}})",
           "invalid type: null, expected a sequence"},
          {head +
               R"({"type":"interaction","request":{"kind":"questions","title":"t","questions":[{"id":"q","prompt":"p","required":null}]}}})",
           "invalid type: null, expected a boolean"},
          {head + R"({"type":"interaction","request":{"kind":"questions","title":"t","questions":[{"prompt":"p"}]}}})",
           "missing field `id`"},
          {head +
               R"({"type":"interaction","request":{"kind":"questions","title":"t","questions":[{"id":"q","prompt":"p","options":[{"id":"o"}]}]}}})",
           "missing field `label`"},
          {head + R"({"type":"question","prompt":"p"}, "suggestions":[]} x)", "trailing characters"},
          {R"(["a","s","t",{"type":"question","prompt":"p"},null,[],null,1])", "trailing characters"},
      }) {
    std::string e = qzt::read_error<ApprovalRequest>(c.text);
    EXPECT_EQ(e.substr(0, c.error_start.size()), c.error_start) << c.text << " -> " << e;
  }
  // Readings that succeed.
  auto cmd =
      qzt::read_ok<ApprovalRequest>(head + R"({"cwd":"/","argv":[],"path":"dropped","type":"command"},"extras":null})");
  EXPECT_EQ(qz::json::to_text(cmd.subject), R"({"type":"command","argv":[],"cwd":"/"})");
  auto tool = qzt::read_ok<ApprovalRequest>(
      head + R"({"type":"tool","name":"n","input":null},"suggestions":[{"label":"l","rule":null,"note":1}]})");
  // A null `input` is a value the tool subject keeps, while a missing one is the `missing field`
  // error above.
  EXPECT_TRUE(std::get<approvals::ToolSubject>(tool.subject).input.is_null());
  EXPECT_EQ(tool.suggestions.size(), 1u);
  // An enum may also be given as a map with one key and a null value, so `{"plan":null}` reads as
  // `plan`.
  auto plan = qzt::read_ok<ApprovalRequest>(
      head + R"({"type":"interaction","request":{"kind":{"plan":null},"title":"t","schema":null}}})");
  EXPECT_EQ(
      qz::json::to_text(plan.subject),
      R"({"type":"interaction","request":{"kind":"plan","title":"t","message":null,"questions":[],"schema":null,"url":null}})");
  auto schema = qzt::read_ok<ApprovalRequest>(
      head + R"({"type":"interaction","request":{"kind":"form","title":"t","schema":false}}})");
  // `false` is a schema in its own right and must not be taken for an unset one.
  EXPECT_EQ(std::get<approvals::InteractionSubject>(schema.subject).request.schema, qz::json::Value(false));
  // The array form takes fields in declared order. Four elements fill id, session, turn and
  // subject, and the other three default. The subject does the same with its tag first.
  auto four = qzt::read_ok<ApprovalRequest>(R"(["a","s","t",["question","p"]])");
  EXPECT_TRUE(four.suggestions.empty());
  EXPECT_TRUE(four.extras.is_null());
}

TEST(ApprovalDecision, ReadingAndSummary) {
  struct Case {
    const char* json;
    const char* summary;
  };
  // A null message equals an absent one and gives `deny`, but an empty message is still a message
  // and gives `deny: `. The scope type may be an index counted from zero, so 2 is `persist`.
  for (auto c : std::initializer_list<Case>{
           {R"({"type":"allow","scope":{"type":"once"}})", "allow-once"},
           {R"({"scope":{"type":"session","rule":1},"type":"allow","updated_input":{"a":1}})", "allow-session"},
           {R"({"type":"allow","scope":{"type":"persist","rule":null},"updated_input":null})", "allow-persist"},
           {R"({"type":"allow","scope":{"type":2,"rule":{"x":1}}})", "allow-persist"},
           {R"({"type":"allow","scope":["once"]})", "allow-once"},
           {R"({"type":"deny"})", "deny"},
           {R"({"type":"deny","message":null})", "deny"},
           {R"({"type":"deny","message":""})", "deny: "},
           {R"({"type":"deny","message":"no \"way\"\nreally"})", "deny: no \"way\"\nreally"},
           {R"(["deny"])", "deny"},
           {R"({"type":"cancel_turn","message":"dropped"})", "cancel-turn"},
       })
    EXPECT_EQ(approvals::decision_summary(decision(c.json)), c.summary) << c.json;
  EXPECT_FALSE(std::get<approvals::Allow>(decision(R"({"type":"allow","scope":{"type":"once"},"updated_input":null})"))
                   .updated_input);
  struct Fail {
    const char* json;
    const char* error;
  };
  // Unlike the scope, the decision's own type can't be an index. For `["allow"]` the tag is taken
  // off before counting, which is why the length reported is 0 of 2. A persist scope must carry
  // `rule`, even if its value is null.
  for (auto f : std::initializer_list<Fail>{
           {R"({"type":"allow"})", "missing field `scope`"},
           {R"({"type":"allow","scope":"once"})",
            "invalid type: string \"once\", expected internally tagged enum AllowScope"},
           {R"({"type":"allow","scope":{"type":"persist"}})", "missing field `rule`"},
           {R"({"type":"allow","scope":{"type":"forever"}})",
            "unknown variant `forever`, expected one of `once`, `session`, `persist`"},
           {R"({"type":"allow","scope":{"type":3}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           {R"({"type":0,"scope":{"type":"once"}})", "invalid type: integer `0`, expected variant identifier"},
           {R"({"type":"maybe"})", "unknown variant `maybe`, expected one of `allow`, `deny`, `cancel_turn`"},
           {R"("deny")", "invalid type: string \"deny\", expected internally tagged enum ApprovalDecision"},
           {R"(["allow"])", "invalid length 0, expected struct variant ApprovalDecision::Allow with 2 elements"},
           {R"({"message":"m"})", "missing field `type`"},
       })
    EXPECT_EQ(qzt::tree_error<ApprovalDecision>(f.json), f.error) << f.json;
  // Checks that a repeated tag is refused, without fixing the wording.
  EXPECT_NE(qzt::read_error<ApprovalDecision>(R"({"type":"deny","type":"deny"})"), "");
}
