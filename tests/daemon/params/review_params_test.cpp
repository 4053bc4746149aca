// Review and worktree method parameters.

#include "params_table.hpp"
#include "protocol/params/review.hpp"

namespace qz::protocol::params {
namespace {

using review::ReviewCommentAddParams;
using testing::read_as;

// Checks how the review and worktree records read JSON parameters, first through a table of inputs
// with their exact outcomes, then by parsing a comment in its shortest object form and its full
// array form. The table covers refusals and acceptance, while the second test confirms that values
// and defaults land in the right fields. Both go through the same `parse`, so a change to its
// messages or to the field order of a record shows up here.
TEST(ReviewParams, ReaderOutcomes) {
  // Names appear in the record's field order, which is also the order of array elements. The "one
  // of" form is for three or more names; two are joined by "or", and a single name stands alone.
  const std::string add_keys =
      "one of `session_id`, `checkout`, `path`, `line_start`, `line_end`, `side`, `excerpt`, `body`";
  // `["s","c"]` is reported as length 7, not 2: the fields at indexes 2 to 6 can be omitted, so
  // reading goes on until the required `body` at index 7. Line numbers are 32-bit, so 4294967295
  // passes and 4294967296 is refused. They can be left out but not set to null, unlike `path` and
  // `side`.
  testing::run_params_cases({
      {read_as<ReviewListParams>, "", "invalid params: missing field `session_id`"},
      {read_as<ReviewListParams>, "{}", "invalid params: missing field `session_id`"},
      {read_as<ReviewListParams>, "[]",
       "invalid params: invalid length 0, expected struct ReviewListParams with 1 element"},
      {read_as<ReviewListParams>, R"(["a","b"])", "invalid params: invalid length 2, expected fewer elements in array"},
      {read_as<ReviewCommentDeleteParams>, R"({"comment_id":"rc-1","session_id":"s"})",
       "invalid params: unknown field `session_id`, expected `comment_id`"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","path":null,"side":null})", ""},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","line_start":null})",
       "invalid params: invalid type: null, expected u32"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","excerpt":null})",
       "invalid params: invalid type: null, expected a string"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","line_start":-1})",
       "invalid params: invalid value: integer `-1`, expected u32"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","line_end":4294967296})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","line_start":1.5})",
       "invalid params: invalid type: floating point `1.5`, expected u32"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","line_end":4294967295})", ""},
      {read_as<ReviewCommentAddParams>, "{}", "invalid params: missing field `session_id`"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","body":"b"})", "invalid params: missing field `checkout`"},
      {read_as<ReviewCommentAddParams>, R"(["s","c"])",
       "invalid params: invalid length 7, expected struct ReviewCommentAddParams with 8 elements"},
      {read_as<ReviewCommentAddParams>, R"({"session_id":"s","checkout":"c","body":"b","file":"f"})",
       "invalid params: unknown field `file`, expected " + add_keys},
      {read_as<ReviewSendParams>, R"({"session_id":"s","delivery_id":"d","reviewed_seq":"1"})",
       "invalid params: invalid type: string \"1\", expected u64"},
      {read_as<ReviewSendParams>, R"({"session_id":"s","delivery_id":"d","reviewed_seq":18446744073709551615})", ""},
      {read_as<ReviewDispatchParams>, R"(["a","b","c"])",
       "invalid params: invalid length 3, expected struct ReviewDispatchParams with 4 elements"},
      {read_as<WorktreeDiffParams>, R"({"worktree_path":"w","base":"b"})",
       "invalid params: unknown field `base`, expected `worktree_path` or `base_ref`"},
      {read_as<WorktreeRemoveParams>, R"(["w","p"])", ""},
      {read_as<WorktreeRemoveParams>, R"({"workspace_path":"w","path":"p","force":"yes"})",
       "invalid params: invalid type: string \"yes\", expected a boolean"},
      {read_as<WorktreeChoiceParams>, "5",
       "invalid params: invalid type: integer `5`, expected struct WorktreeChoiceParams"},
      {read_as<WorktreeChoiceParams>, R"("x")",
       "invalid params: invalid type: string \"x\", expected struct WorktreeChoiceParams"},
  });
}

TEST(ReviewParams, CommentDefaultsAndArrayForm) {
  // Gives just the three required keys, leaving the other five fields to their defaults.
  auto bare =
      qz::params::parse<ReviewCommentAddParams>(json::Value::parse(R"({"session_id":"s","checkout":"c","body":"b"})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->path);
  // Omitted line numbers become 0, so the record cannot tell them from an explicit 0.
  EXPECT_EQ(bare->line_start, 0u);
  EXPECT_EQ(bare->line_end, 0u);
  EXPECT_FALSE(bare->side);
  EXPECT_EQ(bare->excerpt, "");

  // `body` comes last, so the array form has to spell out all eight elements; null holds the place
  // of `path` and `side`.
  auto full = qz::params::parse<ReviewCommentAddParams>(json::Value::parse(R"(["s","c",null,3,5,null,"","body"])"));
  ASSERT_TRUE(full.ok());
  // The two line numbers differ, so swapped positions would be noticed.
  EXPECT_EQ(full->line_start, 3u);
  EXPECT_EQ(full->line_end, 5u);
  EXPECT_EQ(full->body, "body");
}

}  // namespace
}  // namespace qz::protocol::params
