// Usage history: one sequence of snapshots through record_usage, each with the sample it must store and
// the baseline it must leave; then the sums.

#include <gtest/gtest.h>

#include <cmath>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"

namespace qz::core::db {
namespace {

using protocol::usage::TokenCosts;
using testing::DbTest;

struct Snap {
  std::uint64_t tokens = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::optional<double> cost;
  std::optional<std::uint64_t> reasoning;
  std::optional<TokenCosts> costs;
  std::optional<std::string> epoch;
  std::optional<bool> tokens_reported;
  std::optional<bool> complete;

  UsageTotals totals() const {
    UsageTotals t;
    t.tokens = tokens;
    t.input = input;
    t.output = output;
    t.cache_read = cache_read;
    t.cache_write = cache_write;
    t.cost_usd = cost;
    t.reasoning_tokens = reasoning;
    t.token_costs = costs;
    t.token_costs_epoch = epoch;
    t.tokens_reported = tokens_reported;
    t.token_breakdown_complete = complete;
    return t;
  }
};

struct Want {
  std::uint64_t tokens, input, output, cache_read, cache_write;
  std::optional<double> cost;
  std::uint8_t mask;
  std::optional<bool> complete;
  std::optional<std::uint64_t> reasoning;
  std::optional<TokenCosts> costs;
};

struct Step {
  const char* what;
  std::string chat;
  Snap snap;
  std::optional<Want> sample;
  // tokens|input|output|cache_read|cache_write|reported_kinds|epoch|cost|reasoning|complete|4 costs
  std::string baseline;
};

void expect_near(std::optional<double> got, std::optional<double> want, const char* field) {
  ASSERT_EQ(got.has_value(), want.has_value()) << field;
  if (want) EXPECT_NEAR(*got, *want, 1e-12) << field;
}

TEST_F(DbTest, RecordUsageSequence) {
  const std::vector<Step> steps{
      {"first snapshot", "s", {1000, 600, 400, 0, 0, 0.5},
       Want{1000, 600, 400, 0, 0, 0.5, 3, std::nullopt}, "1000|600|400|0|0|3|NULL|0.5|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"growth", "s", {1500, 900, 600, 0, 0, 0.75},
       Want{500, 300, 200, 0, 0, 0.25, 3, std::nullopt}, "1500|900|600|0|0|3|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"same again: no row", "s", {1500, 900, 600, 0, 0, 0.75}, std::nullopt,
       "1500|900|600|0|0|3|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"new kind not counted on first sight", "s", {1800, 900, 600, 300, 0, 0.75},
       Want{300, 0, 0, 0, 0, 0.0, 3, false}, "1800|900|600|300|0|7|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"kind falls, increments exceed the total", "s", {1850, 900, 100, 300, 0, 0.8},
       Want{50, 0, 0, 0, 0, 0.05, 0, false}, "1850|900|100|300|0|7|NULL|0.8|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"kind falls within the total", "s", {2050, 900, 150, 300, 0, 0.8},
       Want{200, 0, 50, 0, 0, 0.0, 7, false}, "2050|900|150|300|0|7|NULL|0.8|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"no total: cost only", "s", {0, 1000, 150, 300, 0, 0.9, {}, {}, {}, false},
       Want{0, 0, 0, 0, 0, 0.1, 0, false}, "2050|1000|150|300|0|7|NULL|0.9|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"reset", "s", {200, 150, 50, 0, 0, std::nullopt, {}, {}, {}, {}, true},
       Want{200, 150, 50, 0, 0, std::nullopt, 15, true}, "200|150|50|0|0|15|NULL|NULL|NULL|1|NULL|NULL|NULL|NULL"},
      {"reasoning first seen with output counted", "s", {300, 200, 100, 0, 0, std::nullopt, 20},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt}, "300|200|100|0|0|15|NULL|NULL|20|NULL|NULL|NULL|NULL|NULL"},
      {"reasoning above the output increment dropped", "s", {400, 250, 150, 0, 0, std::nullopt, 200},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt}, "400|250|150|0|0|15|NULL|NULL|200|NULL|NULL|NULL|NULL|NULL"},
      {"reasoning within the output increment", "s", {500, 300, 200, 0, 0, std::nullopt, 230},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt, 30}, "500|300|200|0|0|15|NULL|NULL|230|NULL|NULL|NULL|NULL|NULL"},

      {"costs with a first epoch", "c", {100, 60, 40, 0, 0, 1.0, {}, TokenCosts{0.6, 0.4, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 1.0, 3, std::nullopt, {}, TokenCosts{0.6, 0.4, {}, {}}},
       "100|60|40|0|0|3|e1|1.0|NULL|NULL|0.6|0.4|0.0|0.0"},
      {"split within 1e-9 of the cost", "c", {200, 120, 80, 0, 0, 1.3, {}, TokenCosts{0.8, 0.5000000005, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 0.3, 3, std::nullopt, {}, TokenCosts{0.2, 0.1000000005, {}, {}}},
       "200|120|80|0|0|3|e1|1.3|NULL|NULL|0.8|0.5000000005|0.0|0.0"},
      {"split above the cost dropped", "c", {300, 180, 120, 0, 0, 1.6, {}, TokenCosts{1.11, 0.5000000005, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 0.3, 3, std::nullopt, {}, std::nullopt},
       "300|180|120|0|0|3|e1|1.6|NULL|NULL|1.11|0.5000000005|0.0|0.0"},
      {"another epoch counts in full", "c", {400, 240, 160, 0, 0, 3.0, {}, TokenCosts{0.5, {}, {}, {}}, "e2"},
       Want{100, 60, 40, 0, 0, 1.4, 3, std::nullopt, {}, TokenCosts{0.5, {}, {}, {}}},
       "400|240|160|0|0|3|e2|3.0|NULL|NULL|0.5|0.0|0.0|0.0"},
      {"a negative or absent kind cost is no increment", "c", {500, 300, 200, 0, 0, 3.5, {}, TokenCosts{-1.0, 0.1, {}, {}}, "e2"},
       Want{100, 60, 40, 0, 0, 0.5, 3, std::nullopt, {}, TokenCosts{{}, 0.1, {}, {}}},
       "500|300|200|0|0|3|e2|3.5|NULL|NULL|-1.0|0.1|0.0|0.0"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    auto r = db_->record_usage(st.chat, "claude", "/repo", "opus", 1000, st.snap.totals());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->has_value(), st.sample.has_value());
    if (st.sample) {
      const UsageTotals& got = **r;
      const Want& w = *st.sample;
      EXPECT_EQ(got.tokens, w.tokens);
      EXPECT_EQ(got.input, w.input);
      EXPECT_EQ(got.output, w.output);
      EXPECT_EQ(got.cache_read, w.cache_read);
      EXPECT_EQ(got.cache_write, w.cache_write);
      expect_near(got.cost_usd, w.cost, "cost");
      EXPECT_EQ(got.reported_kinds, std::optional<std::uint8_t>(w.mask));
      EXPECT_EQ(got.token_breakdown_complete, w.complete);
      EXPECT_EQ(got.reasoning_tokens, w.reasoning);
      ASSERT_EQ(got.token_costs.has_value(), w.costs.has_value());
      if (w.costs) {
        expect_near(got.token_costs->input, w.costs->input, "input cost");
        expect_near(got.token_costs->output, w.costs->output, "output cost");
        expect_near(got.token_costs->cache_read, w.costs->cache_read, "cache read cost");
        expect_near(got.token_costs->cache_write, w.costs->cache_write, "cache write cost");
      }
    }
    EXPECT_EQ(raw_->one("SELECT tokens||'|'||input||'|'||output||'|'||cache_read||'|'||cache_write||'|'||"
                        "IFNULL(reported_kinds,'NULL')||'|'||IFNULL(token_costs_epoch,'NULL')||'|'||"
                        "IFNULL(cost_usd,'NULL')||'|'||IFNULL(reasoning_tokens,'NULL')||'|'||"
                        "IFNULL(token_breakdown_complete,'NULL')||'|'||IFNULL(input_cost,'NULL')||'|'||"
                        "IFNULL(output_cost,'NULL')||'|'||IFNULL(cache_read_cost,'NULL')||'|'||"
                        "IFNULL(cache_write_cost,'NULL') FROM usage_baseline WHERE session_id = '" + st.chat + "'"),
              st.baseline);
  }
  // A sample row per returned sample; each carries the model.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM usage_samples"), "15");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM usage_samples WHERE model = 'opus'"), "15");
  // The returned samples add up to the stored ones per chat.
  auto by = db_->usage_by_session();
  ASSERT_TRUE(by.ok()) << by.error().to_string();
  EXPECT_EQ((*by)["s"].tokens, 1000u + 500 + 300 + 50 + 200 + 200 + 100 + 100 + 100);
  EXPECT_EQ((*by)["c"].tokens, 500u);
  EXPECT_NEAR(*(*by)["c"].cost_usd, 3.5, 1e-9);
}

TEST_F(DbTest, RecordUsageRefusesAStoredMaskBeyondEightBitsAndChangesNothing) {
  ASSERT_TRUE(db_->record_usage("s", "a", "p", std::nullopt, 1, Snap{100, 50, 50}.totals()).ok());
  raw_->exec("UPDATE usage_baseline SET reported_kinds = 256");
  auto r = db_->record_usage("s", "a", "p", std::nullopt, 2, Snap{200, 100, 100}.totals());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(raw_->one("SELECT tokens FROM usage_baseline"), "100");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) || IFNULL(MAX(model), 'NULL') FROM usage_samples"), "1NULL");
}

TEST(UsageTotals, AddMergesCountersCostsAndFlags) {
  UsageTotals a;
  a.tokens = 10;
  a.input = 10;
  a.cost_usd = 1.0;
  a.token_breakdown_complete = true;
  a.token_costs_epoch = "e";
  UsageTotals b;
  b.tokens = 5;
  b.output = 5;
  b.reasoning_tokens = 2;
  b.token_costs = TokenCosts{{}, 0.5, {}, {}};
  b.token_breakdown_complete = false;
  b.cost_is_estimate = true;
  b.token_costs_epoch = "other";
  a.add(b);
  EXPECT_EQ(a.tokens, 15u);
  EXPECT_EQ(a.reported_kinds, std::optional<std::uint8_t>(15 | 2));  // complete meant all four
  EXPECT_EQ(a.reasoning_tokens, std::optional<std::uint64_t>(2));
  EXPECT_EQ(a.cost_usd, std::optional<double>(1.0));
  EXPECT_EQ(a.token_costs, (std::optional<TokenCosts>(TokenCosts{{}, 0.5, {}, {}})));
  EXPECT_EQ(a.token_breakdown_complete, std::optional<bool>(false));
  EXPECT_TRUE(a.cost_is_estimate);
  EXPECT_EQ(a.token_costs_epoch, std::optional<std::string>("e"));
  UsageTotals empty;
  empty.add(UsageTotals{});
  EXPECT_EQ(empty.reported_kinds, std::optional<std::uint8_t>(0));
  EXPECT_EQ(empty.token_costs, std::nullopt);
}

TEST_F(DbTest, PruneKeepsTheCutOff) {
  ASSERT_TRUE(db_->record_usage("s", "a", "p", "", 100, Snap{10, 10}.totals()).ok());
  ASSERT_TRUE(db_->record_usage("s", "a", "p", "", 200, Snap{20, 20}.totals()).ok());
  ASSERT_TRUE(db_->prune_usage(200).ok());
  EXPECT_EQ(raw_->one("SELECT GROUP_CONCAT(ts) FROM usage_samples"), "200");
}

}  // namespace
}  // namespace qz::core::db
