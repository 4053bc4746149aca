#include <gtest/gtest.h>

#include <set>

#include "adapters/agents/acp/builtin/auggie.hpp"
#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"

namespace qz::adapters {
namespace {

using setup::HarnessAuthMethod;

std::vector<std::string_view> ids(const std::vector<const HarnessAuthMethod*>& ms) {
  std::vector<std::string_view> out;
  for (auto* m : ms) out.push_back(m->id);
  return out;
}

TEST(AccountMethods, FollowTheCredentialSource) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(ids(setup::account_methods("claude")), (V{"claude_oauth_token", "anthropic_api_key"}));
  auto acp = setup::account_methods("claude-code-acp");
  EXPECT_EQ(ids(acp), (V{"claude_oauth_token", "anthropic_api_key"}));
  // The very methods of the claude row, not copies.
  EXPECT_EQ(acp[0], &agents::find("claude")->auth_methods[0]);
  for (const char* id : {"goose", "codex", "opencode", "kimi-cli", "nope", ""})
    EXPECT_TRUE(setup::account_methods(id).empty()) << id;
}

// Every sign-in method of every row: unique ids, and the fields its kind needs.
TEST(AuthMethods, EveryMethodHasWhatItsKindNeeds) {
  for (const HarnessDef* d : agents::table()) {
    std::set<std::string_view> unique;
    for (const HarnessAuthMethod& m : d->auth_methods) {
      SCOPED_TRACE(std::string(d->id) + " " + std::string(m.id));
      EXPECT_TRUE(unique.insert(m.id).second) << "duplicate method id";
      // A sign-in job has a command and stores nothing; a paste has a label for its input and a place.
      EXPECT_EQ(m.login, m.command.has_value());
      EXPECT_EQ(m.login, std::holds_alternative<setup::store::None>(m.store));
      EXPECT_EQ(!m.login, m.secret_label.has_value());
      EXPECT_FALSE(m.hint.empty());
    }
    // One account only is said with a reason; a row with named accounts needs none.
    EXPECT_EQ(setup::account_methods(d->id).empty(), !d->single_reason.empty()) << d->id;
  }
  // Stores that carry more than a name.
  auto& goose = agents::find("goose")->auth_methods[1];
  auto& env = std::get<setup::store::Env>(goose.store);
  EXPECT_EQ(env.var, "OPENAI_API_KEY");
  ASSERT_EQ(env.extra.size(), 2u);
  EXPECT_EQ(env.extra[0].name, "GOOSE_PROVIDER");
  EXPECT_EQ(env.extra[0].value, "openai");
  EXPECT_EQ(env.extra[1].value, "gpt-4o");
  auto& oc = std::get<setup::store::JsonFile>(agents::find("opencode")->auth_methods[2].store);
  EXPECT_TRUE(oc.provider_keyed);
  EXPECT_EQ(std::string(oc.env) + " " + std::string(oc.dir) + " " + std::string(oc.file) + " " + std::string(oc.key),
            "XDG_DATA_HOME .local/share opencode/auth.json openrouter");
  auto& file = std::get<setup::store::File>(agents::find("auggie")->auth_methods[0].store);
  EXPECT_EQ(file.file, ".augment/session.json");
  EXPECT_EQ(file.render, &agents::acp::builtin::auggie::render_session);
}

TEST(AuggieSession, RenderedReindentedWithItsMembersInOrder) {
  const std::string want =
      "{\n  \"tenantURL\": \"https://t.example/\",\n  \"accessToken\": \"tok\",\n  \"scopes\": [\n    \"read\"\n  ],\n"
      "  \"extra\": {\n    \"n\": 1\n  }\n}\n";
  const std::string obj = R"({"tenantURL":"https://t.example/","accessToken":"tok","scopes":["read"],"extra":{"n":1}})";
  for (const std::string& pasted : {obj, "SESSION=" + obj, "\n\n  " + obj + "\n\n", "SESSION= \t" + obj + "\r\n"}) {
    auto r = agents::acp::builtin::auggie::render_session(pasted);
    ASSERT_TRUE(r.ok()) << pasted << ": " << r.error().to_string();
    EXPECT_EQ(*r, want) << pasted;
  }
}

TEST(AuggieSession, AnythingElseIsRefused) {
  const char* bad[] = {
      R"({"accessToken":"t","tenantURL":"u","scopes":"read"})",
      R"({"accessToken":"t","scopes":[]})",
      R"({"accessToken":1,"tenantURL":"u","scopes":[]})",
      R"([{"accessToken":"t","tenantURL":"u","scopes":[]}])",
      "not json",
      "",
      "session={\"accessToken\":\"t\",\"tenantURL\":\"u\",\"scopes\":[]}",
      R"({"accessToken":"t","tenantURL":"u","scopes":[]} trailing)",
  };
  for (const char* text : bad) {
    auto r = agents::acp::builtin::auggie::render_session(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), "not an auggie session (expected the JSON from `auggie token print`)");
  }
}

}  // namespace
}  // namespace qz::adapters
