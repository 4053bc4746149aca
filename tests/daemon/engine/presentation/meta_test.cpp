/*
 * Checks the step that fills a chat's display fields from other sources: agent details through a
 * lookup function, the model's label from the capabilities, and the workspace's label and hidden
 * time from a view. These fields are worked out afresh on each call, so old values must be
 * replaced or cleared, while the stored fields stay as they were. The last test covers the
 * separate step that turns plain model ids into labelled options.
 */
#include <gtest/gtest.h>

#include "daemon/engine/presentation/meta.hpp"

namespace pr = qz::presentation;
namespace ps = qz::protocol::session;
using qz::protocol::agents::AgentInfo;
using qz::protocol::ids::Harness;

namespace {

// The id the latest lookup was asked for. It outlives a test, so it is only worth reading after a
// call made in the same test.
std::string asked;

// Both icons are filled in on purpose: finding them empty in the result then shows that they were
// removed, not merely absent.
AgentInfo lookup(std::string_view id) {
  asked = std::string(id);
  return AgentInfo{std::string(id), "Display " + std::string(id), "desc", "notes", "data:light", "data:dark",
                   "https://s"};
}

ps::Capabilities caps_with(std::vector<ps::ModelOption> options) {
  ps::Capabilities c;
  c.model_options = std::move(options);
  return c;
}

}  // namespace

// The id asked for depends on the harness: claude_code gives "claude", while acp joins its prefix
// to the chat's agent, giving "acp:some-agent".
TEST(MetaPresentation, AgentInfoWithoutIcons) {
  ps::SessionMeta m;
  m.harness = Harness::claude_code;
  pr::meta(m, std::nullopt, std::nullopt, lookup);
  EXPECT_EQ(asked, "claude");
  ASSERT_TRUE(m.agent_info);
  EXPECT_EQ(m.agent_info->display_name, "Display claude");
  EXPECT_EQ(m.agent_info->subscription_url, "https://s");
  EXPECT_EQ(m.agent_info->icon_light, std::nullopt);
  EXPECT_EQ(m.agent_info->icon_dark, std::nullopt);

  // The same meta is used again, so the details from the first call must be replaced.
  m.harness = Harness::acp;
  m.agent = "some-agent";
  pr::meta(m, std::nullopt, std::nullopt, lookup);
  EXPECT_EQ(asked, "acp:some-agent");
  EXPECT_EQ(m.agent_info->id, "acp:some-agent");
}

// The label comes from the first option whose id matches, and falls back to the model's id when
// there is no match or the label is empty.
TEST(MetaPresentation, ModelLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::optional<ps::Capabilities> caps;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no model", std::nullopt, caps_with({{"m", "M"}}), std::nullopt},
      {"first matching option", "m", caps_with({{"x", "X"}, {"m", "First"}, {"m", "Second"}}), "First"},
      {"empty label gives the id", "m", caps_with({{"m", ""}}), "m"},
      {"no capabilities gives the id", "m", std::nullopt, "m"},
      {"no matching option gives the id", "m", caps_with({{"z", "Z"}}), "m"},
  };
  for (const auto& c : cases) {
    ps::SessionMeta m;
    m.model = c.model;
    // An old label is planted so that the row without a model shows it being cleared.
    m.model_label = "stale";
    pr::meta(m, c.caps, std::nullopt, lookup);
    EXPECT_EQ(m.model_label, c.want) << c.name;
  }
}

TEST(MetaPresentation, Workspace) {
  ps::SessionMeta m;
  pr::meta(m, std::nullopt, pr::WorkspaceView{"Mine", 42}, lookup);
  EXPECT_EQ(m.workspace_label, "Mine");
  EXPECT_EQ(m.workspace_hidden_at, 42u);
  pr::meta(m, std::nullopt, pr::WorkspaceView{std::nullopt, std::nullopt}, lookup);
  EXPECT_EQ(m.workspace_label, std::nullopt);
  // The fields are set again so that a call with no view at all has something to clear.
  m.workspace_label = "x";
  m.workspace_hidden_at = 1;
  pr::meta(m, std::nullopt, std::nullopt, lookup);
  EXPECT_EQ(m.workspace_label, std::nullopt);
  EXPECT_EQ(m.workspace_hidden_at, std::nullopt);
}

TEST(MetaPresentation, OtherFieldsUntouched) {
  ps::SessionMeta m;
  m.id = "s-1";
  m.title = "T";
  m.model = "m";
  auto before = m;
  pr::meta(m, std::nullopt, std::nullopt, lookup);
  // The two fields the call fills here are emptied, so the whole-value comparison covers all the
  // rest.
  m.agent_info.reset();
  m.model_label.reset();
  EXPECT_EQ(m, before);
}

// With no options given, each id serves as both the value and the label of a new one; with
// neither, nothing is made.
TEST(CapabilityPresentation, Normalize) {
  ps::Capabilities c;
  c.models = {"a", "b"};
  qz::model_presentation::normalize_capabilities(c);
  ASSERT_EQ(c.model_options.size(), 2u);
  EXPECT_EQ(c.model_options[0], (ps::ModelOption{"a", "a", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(c.model_options[1], (ps::ModelOption{"b", "b", std::nullopt, {}, std::nullopt}));

  ps::Capabilities empty;
  qz::model_presentation::normalize_capabilities(empty);
  EXPECT_EQ(empty, ps::Capabilities{});

  // Existing options win over the id list; only empty labels are filled.
  ps::Capabilities d;
  d.models = {"ignored"};
  d.model_options = {{"v", "", "p", {"low"}, "low"}, {"", ""}, {"w", "W"}};
  qz::model_presentation::normalize_capabilities(d);
  ASSERT_EQ(d.model_options.size(), 3u);
  EXPECT_EQ(d.model_options[0], (ps::ModelOption{"v", "v", "p", {"low"}, "low"}));
  // Here the id itself is empty, so filling the label from it leaves it empty.
  EXPECT_EQ(d.model_options[1], (ps::ModelOption{"", ""}));
  EXPECT_EQ(d.model_options[2].label, "W");
}
