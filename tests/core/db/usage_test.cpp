// Usage history: one sequence of snapshots through record_usage, each with the sample it must store and
// the baseline it must leave; then the sums.

#include <gtest/gtest.h>

#include <cmath>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"
#include "protocol/session.hpp"

namespace qz::core::db {
namespace {

using protocol::usage::TokenCosts;
using testing::DbTest;

// One usage report as an agent would send it: running totals for a chat, not increments. The steps
// below fill it by position, so the field order is part of the test data; a field added in the
// middle would shift the values after it.
struct Snap {
  std::uint64_t tokens = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
  // Absent is different from 0.0: the reset step sends no cost and the baseline then holds NULL,
  // not the earlier 0.9.
  std::optional<double> cost;
  std::optional<std::uint64_t> reasoning;
  // Running cost per token kind. These are comparable only between snapshots of the same epoch.
  std::optional<TokenCosts> costs;
  const char* epoch = nullptr;  // none when null; a plain pointer keeps GCC's uninitialised-use analysis quiet
  // False says that the total of 0 is not a count. In the "no total" step the baseline keeps 2050
  // tokens while input still moves to 1000, and only the cost rise 0.9 - 0.8 = 0.1 is stored.
  std::optional<bool> tokens_reported;
  // True vouches for all four kinds, so the baseline mask becomes 15 even though both cache
  // counters are 0. Later snapshots without the flag leave that 15 in place.
  std::optional<bool> complete;

  // Leaves reported_kinds unset, so the masks the steps expect are worked out by record_usage and
  // not handed to it.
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
    // The null check matters: building a std::string from a null pointer is undefined, and the
    // epoch has to stay absent rather than become empty.
    if (epoch) t.token_costs_epoch = epoch;
    t.tokens_reported = tokens_reported;
    t.token_breakdown_complete = complete;
    return t;
  }
};

// The increment that a step must store, which is the snapshot minus the chat's baseline. After a
// reset, when the total falls from 2050 to 200, the whole snapshot counts as the increment.
struct Want {
  std::uint64_t tokens, input, output, cache_read, cache_write;
  // Difference of the two running costs, such as 0.75 - 0.5 = 0.25. An unchanged cost gives 0.0, a
  // missing one gives no value.
  std::optional<double> cost;
  // Kinds counted in this increment: 1 input, 2 output, 4 cache read, 8 cache write. A kind the
  // baseline has not seen is left out once: cache read 300 against a baseline mask of 3 stores
  // mask 3, and only the baseline moves to 7. The mask is 0 when the kinds cannot be trusted to
  // fit: output falling from 600 to 100 would count 100 again, more than the 50 new tokens.
  std::uint8_t mask;
  // False where the counted kinds fall short of the token increment, such as 50 of 200, and in the
  // step without a total. Absent where they add up but the snapshot made no claim of its own.
  std::optional<bool> complete;
  // Reasoning is counted only as a part of the output increment. From 20 to 200 is 180, above the
  // 50 new output tokens, so it is dropped; from 200 to 230 is 30 and is kept. The baseline takes
  // the new value either way.
  std::optional<std::uint64_t> reasoning;
  // Increments per kind, kept only if their sum does not exceed the cost increment by more than a
  // rounding margin: 0.2 + 0.1000000005 passes against 0.3, while 1.11 - 0.8 = 0.31 drops the
  // whole split. A new epoch starts from zero, so 0.5 after 1.11 counts as 0.5.
  std::optional<TokenCosts> costs;
};

// One call and its two results. A step without a sample expects that no row is stored, yet its
// baseline is still compared.
struct Step {
  const char* what;
  std::string chat;
  Snap snap;
  std::optional<Want> sample;
  // tokens|input|output|cache_read|cache_write|reported_kinds|epoch|cost|reasoning|complete|4 costs
  std::string baseline;
};

// Checks presence first, so an absent value never passes for 0.0. The tolerance is needed because
// differences such as 0.8 - 0.75 are not exact in binary. The ASSERT leaves only this helper, not
// the calling test.
void expect_near(std::optional<double> got, std::optional<double> want, const char* field) {
  ASSERT_EQ(got.has_value(), want.has_value()) << field;
  if (want) { EXPECT_NEAR(*got, *want, 1e-12) << field; }
}

TEST_F(DbTest, RecordUsageSequence) {
  // The order is significant: each snapshot is measured against the baseline left by the previous
  // step of the same chat. Chats "s" and "c" have separate baselines, so the cost steps start
  // afresh. Inserting or changing a step means recalculating the next sample of that chat and the
  // sums at the end.
  const std::vector<Step> steps{
      {"first snapshot",
       "s",
       {1000, 600, 400, 0, 0, 0.5},
       Want{1000, 600, 400, 0, 0, 0.5, 3, std::nullopt},
       "1000|600|400|0|0|3|NULL|0.5|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"growth",
       "s",
       {1500, 900, 600, 0, 0, 0.75},
       Want{500, 300, 200, 0, 0, 0.25, 3, std::nullopt},
       "1500|900|600|0|0|3|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"same again: no row",
       "s",
       {1500, 900, 600, 0, 0, 0.75},
       std::nullopt,
       "1500|900|600|0|0|3|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"new kind not counted on first sight",
       "s",
       {1800, 900, 600, 300, 0, 0.75},
       Want{300, 0, 0, 0, 0, 0.0, 3, false},
       "1800|900|600|300|0|7|NULL|0.75|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"kind falls, increments exceed the total",
       "s",
       {1850, 900, 100, 300, 0, 0.8},
       Want{50, 0, 0, 0, 0, 0.05, 0, false},
       "1850|900|100|300|0|7|NULL|0.8|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"kind falls within the total",
       "s",
       {2050, 900, 150, 300, 0, 0.8},
       Want{200, 0, 50, 0, 0, 0.0, 7, false},
       "2050|900|150|300|0|7|NULL|0.8|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"no total: cost only",
       "s",
       {0, 1000, 150, 300, 0, 0.9, {}, {}, {}, false},
       Want{0, 0, 0, 0, 0, 0.1, 0, false},
       "2050|1000|150|300|0|7|NULL|0.9|NULL|NULL|NULL|NULL|NULL|NULL"},
      {"reset",
       "s",
       {200, 150, 50, 0, 0, std::nullopt, {}, {}, {}, {}, true},
       Want{200, 150, 50, 0, 0, std::nullopt, 15, true},
       "200|150|50|0|0|15|NULL|NULL|NULL|1|NULL|NULL|NULL|NULL"},
      {"reasoning first seen with output counted",
       "s",
       {300, 200, 100, 0, 0, std::nullopt, 20},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt},
       "300|200|100|0|0|15|NULL|NULL|20|NULL|NULL|NULL|NULL|NULL"},
      {"reasoning above the output increment dropped",
       "s",
       {400, 250, 150, 0, 0, std::nullopt, 200},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt},
       "400|250|150|0|0|15|NULL|NULL|200|NULL|NULL|NULL|NULL|NULL"},
      {"reasoning within the output increment",
       "s",
       {500, 300, 200, 0, 0, std::nullopt, 230},
       Want{100, 50, 50, 0, 0, std::nullopt, 3, std::nullopt, 30},
       "500|300|200|0|0|15|NULL|NULL|230|NULL|NULL|NULL|NULL|NULL"},

      {"costs with a first epoch",
       "c",
       {100, 60, 40, 0, 0, 1.0, {}, TokenCosts{0.6, 0.4, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 1.0, 3, std::nullopt, {}, TokenCosts{0.6, 0.4, {}, {}}},
       "100|60|40|0|0|3|e1|1.0|NULL|NULL|0.6|0.4|0.0|0.0"},
      {"split within 1e-9 of the cost",
       "c",
       {200, 120, 80, 0, 0, 1.3, {}, TokenCosts{0.8, 0.5000000005, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 0.3, 3, std::nullopt, {}, TokenCosts{0.2, 0.1000000005, {}, {}}},
       "200|120|80|0|0|3|e1|1.3|NULL|NULL|0.8|0.5000000005|0.0|0.0"},
      {"split above the cost dropped",
       "c",
       {300, 180, 120, 0, 0, 1.6, {}, TokenCosts{1.11, 0.5000000005, {}, {}}, "e1"},
       Want{100, 60, 40, 0, 0, 0.3, 3, std::nullopt, {}, std::nullopt},
       "300|180|120|0|0|3|e1|1.6|NULL|NULL|1.11|0.5000000005|0.0|0.0"},
      {"another epoch counts in full",
       "c",
       {400, 240, 160, 0, 0, 3.0, {}, TokenCosts{0.5, {}, {}, {}}, "e2"},
       Want{100, 60, 40, 0, 0, 1.4, 3, std::nullopt, {}, TokenCosts{0.5, {}, {}, {}}},
       "400|240|160|0|0|3|e2|3.0|NULL|NULL|0.5|0.0|0.0|0.0"},
      {"a negative or absent kind cost is no increment",
       "c",
       {500, 300, 200, 0, 0, 3.5, {}, TokenCosts{-1.0, 0.1, {}, {}}, "e2"},
       Want{100, 60, 40, 0, 0, 0.5, 3, std::nullopt, {}, TokenCosts{{}, 0.1, {}, {}}},
       "500|300|200|0|0|3|e2|3.5|NULL|NULL|-1.0|0.1|0.0|0.0"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    auto r = usage_->record_usage(st.chat, "claude", "/repo", "opus", 1000, st.snap.totals());
    // Stops the whole test on failure, since the following steps would be measured against the
    // wrong baseline.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Two layers: the result tells whether the call worked, the optional inside it whether there
    // was anything to store.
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
      // The mask is compared as a present value, so a sample that counted no kind must say 0 and
      // not leave it out.
      EXPECT_EQ(got.reported_kinds, std::optional<std::uint8_t>(w.mask));
      EXPECT_EQ(got.token_breakdown_complete, w.complete);
      EXPECT_EQ(got.reasoning_tokens, w.reasoning);
      // Must be an ASSERT, because the lines below dereference both splits.
      ASSERT_EQ(got.token_costs.has_value(), w.costs.has_value());
      if (w.costs) {
        expect_near(got.token_costs->input, w.costs->input, "input cost");
        expect_near(got.token_costs->output, w.costs->output, "output cost");
        expect_near(got.token_costs->cache_read, w.costs->cache_read, "cache read cost");
        expect_near(got.token_costs->cache_write, w.costs->cache_write, "cache write cost");
      }
    }
    // Joins the baseline into one text so that a single comparison covers the row. In SQL, joining
    // with NULL gives NULL, hence IFNULL around the columns that may be empty. The table is read
    // directly, past the code under test.
    EXPECT_EQ(raw_->one("SELECT tokens||'|'||input||'|'||output||'|'||cache_read||'|'||cache_write||'|'||"
                        "IFNULL(reported_kinds,'NULL')||'|'||IFNULL(token_costs_epoch,'NULL')||'|'||"
                        "IFNULL(cost_usd,'NULL')||'|'||IFNULL(reasoning_tokens,'NULL')||'|'||"
                        "IFNULL(token_breakdown_complete,'NULL')||'|'||IFNULL(input_cost,'NULL')||'|'||"
                        "IFNULL(output_cost,'NULL')||'|'||IFNULL(cache_read_cost,'NULL')||'|'||"
                        "IFNULL(cache_write_cost,'NULL') FROM usage_baseline WHERE session_id = '" +
                        st.chat + "'"),
              st.baseline);
  }
  // A sample row per returned sample; each carries the model.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM usage_samples"), "15");
  // Sixteen steps less the repeated snapshot, which stores nothing.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM usage_samples WHERE model = 'opus'"), "15");
  // The returned samples add up to the stored ones per chat.
  auto by = usage_->usage_by_session();
  ASSERT_TRUE(by.ok()) << by.error().to_string();
  // The sum is 2550 although the last snapshot of "s" says 500: what was counted before the reset
  // stays in the history. The step without a total adds 0 and is left out here.
  EXPECT_EQ((*by)["s"].tokens, 1000u + 500 + 300 + 50 + 200 + 200 + 100 + 100 + 100);
  // This chat never resets, so its increments add up to its last snapshot, as does the cost below:
  // 1.0 + 0.3 + 0.3 + 1.4 + 0.5 = 3.5.
  EXPECT_EQ((*by)["c"].tokens, 500u);
  EXPECT_NEAR(*(*by)["c"].cost_usd, 3.5, 1e-9);
}

TEST_F(DbTest, RecordUsageRefusesAStoredMaskBeyondEightBitsAndChangesNothing) {
  ASSERT_TRUE(usage_->record_usage("s", "a", "p", std::nullopt, 1, Snap{100, 50, 50}.totals()).ok());
  // 256 is the first value that does not fit the eight-bit mask; cut down to eight bits it would
  // read as 0, meaning no kinds seen. Only a direct write can put it there.
  raw_->exec("UPDATE usage_baseline SET reported_kinds = 256");
  auto r = usage_->record_usage("s", "a", "p", std::nullopt, 2, Snap{200, 100, 100}.totals());
  ASSERT_FALSE(r.ok());
  // Still the first snapshot's total: the refused call must leave the baseline and the samples
  // alone together, or a later increment would be lost or counted twice.
  EXPECT_EQ(raw_->one("SELECT tokens FROM usage_baseline"), "100");
  // Reads as a count of 1 followed by the word NULL, which also shows that a call without a model
  // stores NULL.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) || IFNULL(MAX(model), 'NULL') FROM usage_samples"), "1NULL");
}

// Merging two totals where each side has fields the other lacks, so a value present on one side
// only must survive.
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
  // With no full breakdown and no mask, the kinds of this side come from its nonzero counters:
  // output alone, which is 2.
  b.token_breakdown_complete = false;
  b.cost_is_estimate = true;
  b.token_costs_epoch = "other";
  a.add(b);
  EXPECT_EQ(a.tokens, 15u);
  EXPECT_EQ(a.reported_kinds, std::optional<std::uint8_t>(15 | 2));  // complete meant all four
  EXPECT_EQ(a.reasoning_tokens, std::optional<std::uint64_t>(2));
  EXPECT_EQ(a.cost_usd, std::optional<double>(1.0));
  // The extra parentheses keep the commas inside the braces from being read as macro arguments.
  EXPECT_EQ(a.token_costs, (std::optional<TokenCosts>(TokenCosts{{}, 0.5, {}, {}})));
  // One incomplete side makes the sum incomplete.
  EXPECT_EQ(a.token_breakdown_complete, std::optional<bool>(false));
  EXPECT_TRUE(a.cost_is_estimate);
  // The left side keeps its own epoch when the two differ.
  EXPECT_EQ(a.token_costs_epoch, std::optional<std::string>("e"));
  UsageTotals empty;
  empty.add(UsageTotals{});
  // Adding sets the mask even when both sides are empty: 0 for no kinds, not absent. The costs
  // stay absent.
  EXPECT_EQ(empty.reported_kinds, std::optional<std::uint8_t>(0));
  EXPECT_EQ(empty.token_costs, std::nullopt);
}

TEST_F(DbTest, PruneKeepsTheCutOff) {
  ASSERT_TRUE(usage_->record_usage("s", "a", "p", "", 100, Snap{10, 10}.totals()).ok());
  // The totals must grow from 10 to 20, since an unchanged snapshot stores no row and there would
  // be nothing to keep.
  ASSERT_TRUE(usage_->record_usage("s", "a", "p", "", 200, Snap{20, 20}.totals()).ok());
  // The limit equals the second sample's time. Only rows strictly older go, and the result is how
  // many were removed.
  auto pruned = usage_->prune_usage(200);
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(raw_->one("SELECT GROUP_CONCAT(ts) FROM usage_samples"), "200");
}

TEST(ReadTokenCosts, FourColumnsInKindOrder) {
  auto conn = sql::Connection::open(":memory:");
  ASSERT_TRUE(conn.ok());
  struct Case {
    const char* columns;
    std::optional<TokenCosts> want;  // none: absent; a failed read is checked by `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {"NULL, NULL, NULL, NULL", std::nullopt},
      {"NULL, 1.5, NULL, NULL", TokenCosts{{}, 1.5, {}, {}}},
      {"0.25, 2, NULL, 0.0", TokenCosts{0.25, 2.0, {}, 0.0}},  // an integer is a number
      {"NULL, 'x', NULL, NULL", std::nullopt, true},
      {"NULL, NULL, NULL, x'01'", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    // The leading text column sits at index 0 and the costs start at 1. A reader that ignored its
    // start index would meet text where it expects a number.
    auto s = conn->prepare_once(std::string("SELECT 'lead', ") + c.columns);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(*s->step());
    auto got = read_token_costs(*s, 1);
    // A value of the wrong type shows up on the statement, not in the returned costs, so callers
    // have to ask the statement before they use them.
    EXPECT_EQ(s->failed(), c.fails);
    if (!c.fails) { EXPECT_EQ(got, c.want); }
  }
}

// ---- reports ----

using protocol::usage::UsageGroup;
using protocol::usage::UsageRow;
using Kinds = std::optional<std::vector<std::string>>;

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01 00:00 UTC

// Writes sample rows straight into the table instead of going through record_usage, so the tests
// control times and can store combinations such as NULL flags.
class SummaryTest : public DbTest {
 protected:
  // One sample row as stored; `rest` holds the optional columns as SQL literals:
  // cost_usd, cost_is_estimate, reasoning_tokens, token_breakdown_complete, the four costs, reported_kinds, model.
  void sample(const std::string& chat, const std::string& agent, const std::string& project, std::int64_t ts,
              std::uint64_t tokens, std::uint64_t input, std::uint64_t output,
              const std::string& rest = "NULL, 0, NULL, 1, NULL, NULL, NULL, NULL, 3, NULL") {
    // The two cache counters are fixed at 0, and `rest` must supply exactly ten values in the
    // column order given here.
    raw_->exec("INSERT INTO usage_samples (session_id, agent_id, project, ts, tokens, input, output, cache_read, "
               "cache_write, cost_usd, cost_is_estimate, reasoning_tokens, token_breakdown_complete, input_cost, "
               "output_cost, cache_read_cost, cache_write_cost, reported_kinds, model) VALUES ('" +
               chat + "', '" + agent + "', '" + project + "', " + std::to_string(ts) + ", " + std::to_string(tokens) +
               ", " + std::to_string(input) + ", " + std::to_string(output) + ", 0, 0, " + rest + ")");
  }
  // Samples do not need a session row; it is added only where a report should find a title.
  void chat(const std::string& id, const std::string& title) {
    protocol::session::SessionMeta m;
    m.id = id;
    m.host_id = "local";
    m.workspace_path = "/r";
    m.title = title;
    ASSERT_TRUE(sessions_->upsert_session(m).ok());
  }
  // `off` is the viewer's offset from UTC in minutes, positive to the east. ASSERT cannot be used
  // in a function that returns a value, so a failure is recorded and an empty list returned, which
  // the callers' size checks then catch.
  std::vector<UsageRow> summary(std::int64_t from, std::int64_t to, std::vector<UsageGroup> by, std::int32_t off = 0) {
    auto r = usage_->usage_summary(from, to, by, off);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::vector<UsageRow>{};
  }
};

TEST_F(SummaryTest, EmptyRangeIsOneZeroRowWithoutGroupsAndNoRowsWithThem) {
  sample("s", "a", "p", kJan1, 10, 5, 5);
  // The range starts one millisecond after the only sample, so nothing matches.
  auto rows = summary(kJan1 + 1, kJan1 + kDay, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], UsageRow{});  // every total 0, every optional absent, no estimate
  // Fixes the JSON form as well: absent fields are written as null and not left out.
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"day_ms":null,"agent_id":null,"project":null,"session_id":null,"title":null,"model":null,)"
            R"("tokens":0,"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning_tokens":null,)"
            R"("token_breakdown_complete":null,"token_kinds_reported":null,"token_costs":null,"cost_usd":null,)"
            R"("cost_is_estimate":false,"last_ms":0})");
  for (UsageGroup g : {UsageGroup::day, UsageGroup::agent, UsageGroup::project, UsageGroup::session, UsageGroup::model})
    EXPECT_TRUE(summary(kJan1 + 1, kJan1 + kDay, {g}).empty());
}

TEST_F(SummaryTest, DayStartsAtLocalMidnightAsUtc) {
  struct Case {
    std::int64_t ts;
    std::int32_t offset_min;
    std::int64_t day_ms;
  };
  const std::int64_t h = 3600000;
  // The expected day is found by shifting to local time, cutting to midnight and shifting back.
  // For 23:30 at +120 the local time is 01:30 on 2 January, whose midnight is 22:00 UTC on 1
  // January.
  const Case cases[] = {
      {kJan1 + 23 * h + h / 2, 0, kJan1},             // 23:30 UTC, UTC
      {kJan1 + 23 * h + h / 2, 120, kJan1 + 22 * h},  // UTC+2: already the next local day
      {kJan1 + 23 * h + h / 2, -300, kJan1 + 5 * h},  // UTC-5: the same local day, begun at 05:00 UTC
      {kJan1 + h / 2, -60, kJan1 - kDay + h},         // 00:30 UTC at UTC-1 is still the day before
      {kJan1 + 10 * h, 330, kJan1 - 5 * h - h / 2},   // a half-hour offset
      {kJan1, 0, kJan1},                              // exactly midnight
  };
  for (const Case& c : cases) {
    // Each case expects exactly one row, so the previous case's sample has to go.
    raw_->exec("DELETE FROM usage_samples");
    sample("s", "a", "p", c.ts, 10, 5, 5);
    auto rows = summary(0, kJan1 + 10 * kDay, {UsageGroup::day}, c.offset_min);
    ASSERT_EQ(rows.size(), 1u) << c.offset_min;
    EXPECT_EQ(rows[0].day_ms, std::optional<std::uint64_t>(c.day_ms)) << c.ts << " at " << c.offset_min;
    // The last time stays the sample's own UTC time; the offset affects only the day.
    EXPECT_EQ(rows[0].last_ms, static_cast<std::uint64_t>(c.ts));
  }
}

TEST_F(SummaryTest, GroupsFillTheirKeysAndComeLargestFirst) {
  chat("s1", "Fix the build");
  chat("s2", "");  // an empty title reads as none; s3 has no session row at all
  const std::int64_t t = kJan1;
  sample("s1", "claude", "/p1", t + 1, 100, 60, 40, "0.5, 1, 10, 1, 0.2, 0.3, NULL, NULL, 3, 'opus'");
  sample("s1", "claude", "/p2", t + kDay, 50, 50, 0, "0.25, 0, NULL, 1, 0.25, NULL, NULL, NULL, 1, 'opus'");
  sample("s2", "codex", "/p1", t + 2, 400, 400, 0, "NULL, 1, NULL, 1, NULL, NULL, NULL, NULL, 1, 'gpt'");
  sample("s3", "amp", "/p1", t + 3, 30, 30, 0, "NULL, 0, NULL, 1, NULL, NULL, NULL, NULL, 1, NULL");
  sample("s1", "claude", "/p1", t + 2 * kDay, 999, 0, 0);  // at `to`: outside the range
  sample("s1", "claude", "/p1", t - 1, 999, 0, 0);         // before `from`

  // By chat alone: agent and project are still filled (the greatest within the chat), with the title.
  auto rows = summary(t, t + 2 * kDay, {UsageGroup::session});
  // Ordered by tokens: s2 with 400, s1 with 100 + 50 = 150, s3 with 30.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_id, std::optional<std::string>("s2"));
  EXPECT_EQ(rows[0].title, std::nullopt);
  EXPECT_EQ(rows[1].session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(rows[1].title, std::optional<std::string>("Fix the build"));
  EXPECT_EQ(rows[1].agent_id, std::optional<std::string>("claude"));
  EXPECT_EQ(rows[1].project, std::optional<std::string>("/p2"));
  EXPECT_EQ(rows[1].tokens, 150u);
  EXPECT_EQ(rows[1].input, 110u);
  EXPECT_EQ(rows[1].output, 40u);
  EXPECT_EQ(rows[1].reasoning_tokens, std::optional<std::uint64_t>(10));
  expect_near(rows[1].cost_usd, 0.75, "cost");
  // One of the two costs is an estimate, which is enough to mark their sum.
  EXPECT_TRUE(rows[1].cost_is_estimate);
  ASSERT_TRUE(rows[1].token_costs);
  expect_near(rows[1].token_costs->input, 0.45, "input cost");
  expect_near(rows[1].token_costs->output, 0.3, "output cost");
  // No sample of the chat had this cost, so it stays absent instead of summing to 0.
  EXPECT_EQ(rows[1].token_costs->cache_read, std::nullopt);
  // The union of the samples' masks, 3 and 1.
  EXPECT_EQ(rows[1].token_kinds_reported, (Kinds{{"input", "output"}}));
  EXPECT_EQ(rows[1].last_ms, static_cast<std::uint64_t>(t + kDay));
  // Both samples say "opus", yet the model is filled only when grouped by, unlike agent and
  // project.
  EXPECT_EQ(rows[1].model, std::nullopt);
  EXPECT_EQ(rows[1].day_ms, std::nullopt);
  EXPECT_EQ(rows[2].session_id, std::optional<std::string>("s3"));
  EXPECT_EQ(rows[2].title, std::nullopt);
  // An estimate flag without a cost does not count.
  EXPECT_FALSE(rows[0].cost_is_estimate);
  EXPECT_EQ(rows[0].cost_usd, std::nullopt);
  EXPECT_EQ(rows[0].token_costs, std::nullopt);

  // By project alone: no agent, no chat.
  rows = summary(t, t + 2 * kDay, {UsageGroup::project});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].project, std::optional<std::string>("/p1"));
  // 100 + 400 + 30 from three different chats.
  EXPECT_EQ(rows[0].tokens, 530u);
  EXPECT_EQ(rows[0].agent_id, std::nullopt);
  EXPECT_EQ(rows[0].session_id, std::nullopt);
  EXPECT_EQ(rows[0].title, std::nullopt);

  // Order and repetitions of the keys do not matter; a sample without a model is its own group.
  for (auto by : {std::vector<UsageGroup>{UsageGroup::agent, UsageGroup::model},
                  std::vector<UsageGroup>{UsageGroup::model, UsageGroup::agent, UsageGroup::model}}) {
    rows = summary(t, t + 2 * kDay, by);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].agent_id, std::optional<std::string>("codex"));
    EXPECT_EQ(rows[0].model, std::optional<std::string>("gpt"));
    EXPECT_EQ(rows[1].agent_id, std::optional<std::string>("claude"));
    EXPECT_EQ(rows[1].model, std::optional<std::string>("opus"));
    EXPECT_EQ(rows[2].agent_id, std::optional<std::string>("amp"));
    EXPECT_EQ(rows[2].model, std::nullopt);
    EXPECT_EQ(rows[2].project, std::nullopt);
  }

  // By day and chat: one row per chat and day.
  rows = summary(t, t + 2 * kDay, {UsageGroup::day, UsageGroup::session});
  // The rows are s2 with 400, s1 with 100 on the first day, s1 with 50 on the second, and s3 with
  // 30; s1 is split because its samples lie a day apart.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(rows[2].day_ms, std::optional<std::uint64_t>(kJan1 + kDay));
  EXPECT_EQ(rows[2].tokens, 50u);
}

TEST_F(SummaryTest, KindsAndBreakdownOfSamplesWithoutTheirFlags) {
  // Rows from before the mask and the breakdown flag existed: the kinds follow the counts, and a sample with
  // tokens but no flag makes the breakdown incomplete.
  sample("s", "a", "p", 1, 5, 5, 0, "NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  sample("s", "a", "p", 2, 7, 0, 7, "NULL, 0, NULL, 1, NULL, NULL, NULL, NULL, 2, NULL");
  auto rows = summary(0, 10, {});
  ASSERT_EQ(rows.size(), 1u);
  // Input comes from the first row's count of 5, as its mask is NULL; output comes from the second
  // row's mask of 2.
  EXPECT_EQ(rows[0].token_kinds_reported, (Kinds{{"input", "output"}}));
  EXPECT_EQ(rows[0].token_breakdown_complete, std::optional<bool>(false));

  // A mask of 0 is an empty list; a group whose samples have no tokens has no breakdown flag.
  raw_->exec("DELETE FROM usage_samples");
  sample("s", "a", "p", 1, 0, 0, 0, "0.1, 0, NULL, 0, NULL, NULL, NULL, NULL, 0, NULL");
  rows = summary(0, 10, {});
  ASSERT_EQ(rows.size(), 1u);
  // A present but empty list, which differs from the absent value an empty range gives.
  EXPECT_EQ(rows[0].token_kinds_reported, (Kinds{std::vector<std::string>{}}));
  // The sample does store the flag as 0, but with no tokens there is nothing to break down, so it
  // is ignored. Its cost still counts.
  EXPECT_EQ(rows[0].token_breakdown_complete, std::nullopt);
  expect_near(rows[0].cost_usd, 0.1, "cost");
}

}  // namespace
}  // namespace qz::core::db
