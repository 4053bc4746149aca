/*
 * Exercises the list of selectable models and the state built on it, from splitting a name such as
 * "opus[1m]" to publishing the catalog. Variant names tie the parts together: a variant gets its
 * own row derived from its base, and both merging probed rows and applying a setting can add such
 * a row. Row order matters throughout, since it decides where variants land and which row wins
 * when several resolve to the same model.
 */
#include "adapters/agents/claude/model_state.hpp"

#include <gtest/gtest.h>

using namespace qz::adapters::agents::claude::adapter;

namespace {

CatalogModel row(std::string value, std::string label, std::vector<std::string> efforts = {},
                 std::optional<std::string> resolved = std::nullopt,
                 std::optional<std::string> default_effort = std::nullopt) {
  return {std::move(value), std::move(label), std::move(efforts), std::move(resolved), std::move(default_effort)};
}

std::vector<std::string> values(const std::vector<CatalogModel>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value);
  return out;
}

}  // namespace

TEST(ClaudeModelState, VariantForm) {
  auto v = model_variant("opus[1m]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->base, "opus");
  EXPECT_EQ(v->suffix, "1m");
  // The base ends at the first opening bracket and the suffix runs to the final closing one, so
  // inner brackets stay in the suffix.
  v = model_variant("a[b][c]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->base, "a");
  EXPECT_EQ(v->suffix, "b][c");
  // Both parts must be non-empty and the name must end in a closing bracket.
  for (auto bad : {"[1m]", "opus[]", "opus[1m", "opus", "]", ""}) EXPECT_FALSE(model_variant(bad)) << bad;
}

TEST(ClaudeModelState, EnsureRowInsertsVariantsAfterTheirBase) {
  std::vector<CatalogModel> rows{row("default", "Default"),
                                 row("opus", "Opus", {"low", "high"}, "claude-opus-5", "high"),
                                 row("sonnet", "Sonnet", {"low"})};
  auto before = rows;
  // None of these adds a row: the first exists already, the next three are malformed, and the last
  // has no base row to copy from.
  for (auto v : {"opus", "[x]", "opus[]", "opus[x", "haiku[1m]"}) {
    ensure_row(rows, v);
    EXPECT_EQ(rows, before) << v;
  }
  ensure_row(rows, "opus[1m]");
  // A further variant goes behind the base's existing ones, so this lands after "opus[1m]" and not
  // directly after "opus".
  ensure_row(rows, "opus[\u00dfxl]");
  ensure_row(rows, "sonnet[fast]");
  EXPECT_EQ(values(rows),
            (std::vector<std::string>{"default", "opus", "opus[1m]", "opus[\u00dfxl]", "sonnet", "sonnet[fast]"}));
  // The efforts are copied and the suffix is added to the resolved name, but the base's default
  // effort "high" is not carried over.
  EXPECT_EQ(rows[2], row("opus[1m]", "Opus \u00b7 1M", {"low", "high"}, "claude-opus-5[1m]"));
  EXPECT_EQ(rows[3].label, "Opus \u00b7 SSXL");  // full case mapping
  EXPECT_EQ(rows[3].resolved, "claude-opus-5[\u00dfxl]");
  // The base has no resolved name, so there is nothing to extend with the suffix.
  EXPECT_EQ(rows[5].resolved, std::nullopt);
  // Already a row: nothing changes, even in variant form.
  auto now = rows;
  ensure_row(rows, "opus[1m]");
  EXPECT_EQ(rows, now);
}

TEST(ClaudeModelState, CatalogValueFor) {
  // Three rows resolve to the same model, so the order of preference between them shows.
  std::vector<CatalogModel> rows{row("default", "Default", {}, "claude-opus-5"),
                                 row("opus", "Opus", {}, "claude-opus-5"), row("best", "Best", {}, "claude-opus-5"),
                                 row("sonnet", "Sonnet", {}, "claude-sonnet-5")};
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "sonnet"), "sonnet");
  // A requested value wins when its row resolves to the applied model.
  EXPECT_EQ(catalog_value_for(rows, std::string("best"), "claude-opus-5"), "best");
  // Without a request the "default" row is passed over although it comes first; the next check
  // shows it is used when no other row matches.
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "claude-opus-5"), "opus");
  EXPECT_EQ(catalog_value_for({row("default", "D", {}, "m")}, std::nullopt, "m"), "default");
  EXPECT_EQ(catalog_value_for(rows, std::string("best[1m]"), "claude-opus-5[1m]"), "best[1m]");
  // The suffix is set aside, the base name is mapped to "opus", and the suffix is put back.
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "claude-opus-5[1m]"), "opus[1m]");
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "sonnet[x]"), "sonnet[x]");
  // An unknown name is returned unchanged, with or without a suffix.
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "unknown[x]"), "unknown[x]");
  EXPECT_EQ(catalog_value_for(rows, std::nullopt, "claude-haiku"), "claude-haiku");
}

TEST(ClaudeModelState, MergeProbedFillsOnlyMissingDefaults) {
  ModelState s;
  s.rows = {row("opus", "Opus", {"low", "high"}, std::nullopt, "low"), row("sonnet", "Sonnet", {"low", "high"}),
            row("haiku", "Haiku"), row("fable", "Fable", {"max"})};
  // The probe's labels and efforts differ from the rows on purpose, to show that only default
  // efforts are taken over. "nothing" is neither a row nor a variant, so it leaves no trace.
  s.merge_probed({row("opus", "x", {}, std::nullopt, "high"), row("sonnet", "x", {}, std::nullopt, "high"),
                  row("haiku", "x", {}, std::nullopt, "high"), row("fable", "x"), row("opus[1m]", "x", {}, "r", "high"),
                  row("nothing", "x", {"a"}, "r", "a")});
  // The default already set stays, although the probe reports "high".
  EXPECT_EQ(s.rows[0].default_effort, "low");
  // The variant row was added after its base and took the probed default.
  EXPECT_EQ(values(s.rows), (std::vector<std::string>{"opus", "opus[1m]", "sonnet", "haiku", "fable"}));
  EXPECT_EQ(s.rows[1].default_effort, "high");
  EXPECT_EQ(s.rows[2].default_effort, "high");
  EXPECT_EQ(s.rows[2].label, "Sonnet");
  EXPECT_EQ(s.rows[3].default_effort, std::nullopt);  // no efforts
  EXPECT_EQ(s.rows[4].default_effort, std::nullopt);  // the probe had none
}

TEST(ClaudeModelState, Apply) {
  // One state runs through all the steps below, so each step starts from what the one before left,
  // and reordering them changes the results.
  ModelState s;
  s.rows = {row("default", "Default", {"low"}, "claude-opus-5"), row("opus", "Opus", {"low", "high"}, "claude-opus-5"),
            row("sonnet", "Sonnet", {"medium"}, "claude-sonnet-5")};

  s.apply({"claude-opus-5", "high"}, std::nullopt, false);
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(s.effort, "high");

  // No model applied: the model stays, efforts are recomputed and the effort is cleared.
  s.efforts.clear();
  // The efforts were emptied just before, so finding them filled again proves that they are
  // recomputed from the current model's row.
  s.apply({std::nullopt, std::nullopt}, std::nullopt, false);
  EXPECT_EQ(s.model, "opus");
  EXPECT_EQ(s.efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(s.effort, std::nullopt);

  // A requested value wins over the rows' first match.
  s.apply({"claude-opus-5", std::nullopt}, std::string("default"), false);
  EXPECT_EQ(s.model, "default");
  EXPECT_EQ(s.efforts, (std::vector<std::string>{"low"}));

  // A variant gets its row and the base's efforts.
  s.apply({"claude-sonnet-5[1m]", "medium"}, std::nullopt, false);
  EXPECT_EQ(s.model, "sonnet[1m]");
  // "sonnet" was the last row, so its variant becomes the new last one.
  EXPECT_EQ(s.rows.back().value, "sonnet[1m]");
  EXPECT_EQ(s.efforts, (std::vector<std::string>{"medium"}));

  // Pin writes the applied effort as the model's default; an absent effort clears it.
  s.apply({"sonnet", "medium"}, std::nullopt, true);
  // Index 2 is still "sonnet", because the variant was inserted behind it at index 3.
  EXPECT_EQ(s.rows[2].default_effort, "medium");
  s.apply({"sonnet", std::nullopt}, std::nullopt, true);
  EXPECT_EQ(s.rows[2].default_effort, std::nullopt);

  // A model no row knows: no efforts, nothing pinned.
  auto rows = s.rows;
  s.apply({"mystery", "max"}, std::nullopt, true);
  EXPECT_EQ(s.model, "mystery");
  EXPECT_TRUE(s.efforts.empty());
  // The name has no bracketed suffix, so no row is added, and the pin finds no row to write to.
  EXPECT_EQ(s.rows, rows);
}

TEST(ClaudeModelState, Catalog) {
  ModelState empty;
  // With no rows and nothing selected, the defaults are absent, not empty strings.
  auto c = empty.catalog();
  EXPECT_TRUE(c.models.empty());
  EXPECT_FALSE(c.default_model);
  EXPECT_FALSE(c.default_effort);

  ModelState s;
  s.rows = {row("opus", "Opus", {"low"}, "claude-opus-5", "low")};
  s.model = "opus";
  s.effort = "low";
  c = s.catalog();
  ASSERT_EQ(c.models.size(), 1u);
  // The third member stays absent although the row has a resolved name, so that name is not passed
  // on here.
  EXPECT_EQ(c.models[0], (qz::protocol::session::ModelOption{"opus", "Opus", std::nullopt, {"low"}, "low"}));
  EXPECT_EQ(c.default_model, "opus");
  EXPECT_EQ(c.default_effort, "low");
}
