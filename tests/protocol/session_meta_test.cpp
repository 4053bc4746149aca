/*
 * Checks how session metadata is written, read and copied. Two fields, harness and agent, can be
 * read but are not written, so 32 keys go out while the array form has 34 positions. One fixture
 * fills nearly all fields for the writing test; the other is the smallest accepted object, which
 * the default and failure tests extend.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/session.hpp"

using namespace qz::protocol;
using session::SessionMeta;

namespace {

// Seven keys are enough to read a session. The failure test cuts off the last character to append
// more fields, so the text must end with the closing brace.
constexpr const char* kMinimal =
    R"({"id":"s-1","host_id":"local","workspace_path":"/w","title":"T","state":"idle","last_seq":4,"created_at_ms":10})";

// Fills the optional fields so that the writing test sees values instead of nulls. Unread, harness
// and agent keep their defaults; the caller sets the last two where they matter.
SessionMeta full() {
  SessionMeta m;
  m.agent_info = agents::AgentInfo{"codex", "Codex", "d", "n", "data:x", std::nullopt, "https://s"};
  m.model_label = "GPT";
  m.id = "s-1";
  m.host_id = "local";
  m.workspace_path = "/w";
  m.title = "T";
  m.state = ids::SessionState::requires_action;
  m.last_seq = 9;
  m.created_at_ms = 1;
  m.last_activity_ms = 2;
  m.last_prompt_ms = 3;
  m.attention_seq = 4;
  m.model = "gpt";
  m.effort = "high";
  m.branch = "main";
  // The optional has to hold a value before the next line can reach into it.
  m.usage = events::UsageInfo{};
  m.usage->total_tokens = 5;
  m.goal = session::GoalInfo{"o", "active"};
  m.limit_wait = usage::LimitWait{};
  m.stopped_reason = "gone";
  m.account = "acc";
  m.pending_approvals = 2;
  m.archived = true;
  m.approval_mode = "ask";
  m.hidden_at = 5;
  m.pinned_at = 6;
  m.last_seen_seq = 7;
  m.reviewed_seq = 8;
  m.workspace_label = "w";
  m.workspace_hidden_at = 9;
  m.issue = issues::IssueLink{issues::IssueProvider::linear, "L-1", "u", "t", std::nullopt};
  m.parent = session::ParentRef{"m", "mn", "s-0", "a", "p"};
  return m;
}

}  // namespace

// Fixes the exact key list and order, then shows what is lost between writing and reading.
TEST(SessionMeta, WritesThirtyTwoKeysInOrder) {
  SessionMeta m = full();
  // Chosen to differ from the default codex; with the default, a dropped harness could not be told
  // from one that was kept.
  m.harness = ids::Harness::opencode;
  m.agent = "goose";
  qz::json::Value tree = qz::json::to_tree(m);
  std::vector<std::string> keys;
  // The tree is walked in its stored order, so the comparison covers the order as well as the
  // names.
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_info",
                                            "model_label",
                                            "id",
                                            "host_id",
                                            "workspace_path",
                                            "title",
                                            "state",
                                            "last_seq",
                                            "unread",
                                            "created_at_ms",
                                            "last_activity_ms",
                                            "last_prompt_ms",
                                            "attention_seq",
                                            "model",
                                            "effort",
                                            "branch",
                                            "usage",
                                            "goal",
                                            "limit_wait",
                                            "stopped_reason",
                                            "account",
                                            "pending_approvals",
                                            "archived",
                                            "approval_mode",
                                            "hidden_at",
                                            "pinned_at",
                                            "last_seen_seq",
                                            "reviewed_seq",
                                            "workspace_label",
                                            "workspace_hidden_at",
                                            "issue",
                                            "parent"}));
  EXPECT_EQ(qz::json::dump(tree), qz::json::to_text(m));
  // Neither harness nor agent survives writing.
  auto back = qzt::read_ok<SessionMeta>(qz::json::to_text(m));
  SessionMeta expect = m;
  // These are the defaults a reader falls back to when the keys are missing: codex and no agent.
  expect.harness = ids::Harness::codex;
  expect.agent.reset();
  EXPECT_EQ(back, expect);
  // A copy is deep and keeps both.
  SessionMeta copy = m;
  EXPECT_EQ(copy.harness, ids::Harness::opencode);
  EXPECT_EQ(copy.agent, "goose");
}

TEST(SessionMeta, MinimalObjectTakesDefaults) {
  SessionMeta m = qzt::read_ok<SessionMeta>(kMinimal);
  EXPECT_EQ(m.harness, ids::Harness::codex);
  EXPECT_EQ(m.approval_mode, "auto");
  EXPECT_EQ(m.pending_approvals, 0u);
  // Mixes plain flags with optionals; an optional counts as true when it holds a value, so this
  // also proves that model, issue and usage are unset.
  EXPECT_FALSE(m.unread || m.archived || m.model || m.issue || m.usage);
  std::string text = qz::json::to_text(m);
  EXPECT_EQ(text,
            R"({"agent_info":null,"model_label":null,"id":"s-1","host_id":"local","workspace_path":"/w","title":"T",)"
            R"("state":"idle","last_seq":4,"unread":false,"created_at_ms":10,"last_activity_ms":0,"last_prompt_ms":0,)"
            R"("attention_seq":0,"model":null,"effort":null,"branch":null,"usage":null,"goal":null,"limit_wait":null,)"
            R"("stopped_reason":null,"account":null,"pending_approvals":0,"archived":false,"approval_mode":"auto",)"
            R"("hidden_at":null,"pinned_at":null,"last_seen_seq":null,"reviewed_seq":null,"workspace_label":null,)"
            R"("workspace_hidden_at":null,"issue":null,"parent":null})");
  // Read from a tree with harness and agent.
  auto v = *qz::json::parse(kMinimal);
  // Both keys are honoured on input although the writer omits them, so a producer that needs them
  // must add them itself, as done here.
  v["harness"] = "opencode";
  v["agent"] = "goose";
  // The approval mode is free text to the reader, so an unknown word is kept; anything that acts
  // on it must handle values it does not know.
  v["approval_mode"] = "weird";
  auto t = qz::json::from_tree<SessionMeta>(v);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->harness, ids::Harness::opencode);
  EXPECT_EQ(t->agent, "goose");
  EXPECT_EQ(t->approval_mode, "weird");
}

TEST(SessionMeta, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::string base = kMinimal;
  // Drops the closing brace, then adds a comma, the extra field and a new brace. Adding "id" this
  // way gives the object two ids, which is the duplicate case below.
  auto with = [&](std::string extra) { return base.substr(0, base.size() - 1) + "," + extra + "}"; };
  // Fields with a default still refuse null and values out of range: 4294967296 is one more than a
  // u32 can hold. Harness names are case-sensitive.
  for (
      const auto& c : std::vector<Case>{
          {R"({"id":"s","host_id":"h","workspace_path":"/w","state":"idle","last_seq":4,"created_at_ms":10})",
           "missing field `title`"},
          {R"({"host_id":"h","workspace_path":"/w","state":"idle","last_seq":4,"created_at_ms":10})",
           "missing field `id`"},
          {with(R"("approval_mode":null)"), "invalid type: null, expected a string"},
          {with(R"("pending_approvals":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
          {with(R"("id":"again")"), "duplicate field `id`"},
          {with(R"("harness":"Codex")"),
           "unknown variant `Codex`, expected one of `codex`, `opencode`, `claude_code`, `acp`"},
          {R"({"id":"s","host_id":"h","workspace_path":"/w","title":"t","state":"idle","last_seq":-1,"created_at_ms":10})",
           "invalid value: integer `-1`, expected u64"},
      }) {
    std::string e = qzt::read_error<SessionMeta>(c.text);
    // Only the start is compared, because the text reader adds the position to its message.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.text << " -> " << e;
  }
}

// In the array form harness has its own place, sixth, between the workspace path and the title,
// though it is absent from the written object. The eleven values reach as far as created_at_ms,
// and the rest take their defaults.
TEST(SessionMeta, ArrayForm) {
  auto m = qzt::read_ok<SessionMeta>(R"([null,null,"s","h","/w","acp","T","running",3,true,11])");
  EXPECT_EQ(m.harness, ids::Harness::acp);
  EXPECT_EQ(m.state, ids::SessionState::running);
  EXPECT_TRUE(m.unread);
  EXPECT_EQ(m.created_at_ms, 11u);
  EXPECT_EQ(m.approval_mode, "auto");
  // Ten values stop just before created_at_ms, which has no default. The message names the full 34
  // elements, the 32 written keys plus harness and agent, even though eleven would do.
  EXPECT_EQ(qzt::read_error<SessionMeta>(R"([null,null,"s","h","/w","acp","T","running",3,true])"),
            "invalid length 10, expected struct SessionMeta with 34 elements at line 1 column 51");
  EXPECT_EQ(qzt::read_error<SessionMeta>(R"([null,null])"),
            "invalid length 2, expected struct SessionMeta with 34 elements at line 1 column 11");
  // 35 elements fail.
  std::string arr = R"([null,null,"s","h","/w","acp","T","running",3,true,11)";
  for (int k = 11; k < 35; ++k) arr += ",null";
  arr += "]";
  EXPECT_NE(qzt::read_error<SessionMeta>(arr), "");
}
