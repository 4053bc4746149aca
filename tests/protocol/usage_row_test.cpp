// The written form of a usage report row: all eighteen keys, in order, absent values as null.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/usage.hpp"

namespace {

using qz::protocol::usage::TokenCosts;
using qz::protocol::usage::UsageRow;

// Unset names such as the agent or model are written as null, but unset token counts as 0. The
// sample figures agree with each other: 110 + 40 = 150 tokens and 0.5 + 0.25 = 0.75 in cost.
TEST(UsageRow, WrittenFormAndReadBack) {
  UsageRow r;
  r.day_ms = 1704146400000;
  r.session_id = "s1";
  r.title = "Fix \"it\"";
  r.tokens = 150;
  r.input = 110;
  r.output = 40;
  r.reasoning_tokens = 10;
  r.token_breakdown_complete = true;
  r.token_kinds_reported = std::vector<std::string>{"input", "output"};
  // The four places are input, output, cache read and cache write, so 0.25 is the cache write
  // cost.
  r.token_costs = TokenCosts{0.5, std::nullopt, std::nullopt, 0.25};
  r.cost_usd = 0.75;
  r.cost_is_estimate = true;
  r.last_ms = 1704153600000;
  const std::string text =
      R"({"day_ms":1704146400000,"agent_id":null,"project":null,"session_id":"s1","title":"Fix \"it\"",)"
      R"("model":null,"tokens":150,"input":110,"output":40,"cache_read":0,"cache_write":0,"reasoning_tokens":10,)"
      R"("token_breakdown_complete":true,"token_kinds_reported":["input","output"],)"
      R"("token_costs":{"input":0.5,"output":null,"cache_read":null,"cache_write":0.25},"cost_usd":0.75,)"
      R"("cost_is_estimate":true,"last_ms":1704153600000})";
  EXPECT_EQ(qz::json::to_text(r), text);
  EXPECT_EQ(qzt::read_ok<UsageRow>(text), r);

  // An empty kind list stays a list.
  r.token_kinds_reported = std::vector<std::string>{};
  // An empty list says that no kinds were reported, which must stay distinct from null, the form
  // of an absent list.
  EXPECT_NE(qz::json::to_text(r).find(R"("token_kinds_reported":[])"), std::string::npos);
}

}  // namespace
