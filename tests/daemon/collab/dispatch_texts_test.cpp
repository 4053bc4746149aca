// The texts a dispatch derives: request keys, fingerprints, titles, branch names, modes and the brief.

#include "daemon/collab/dispatch/texts.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qz::collab::dispatch {
namespace {

using protocol::ids::Harness;
using protocol::params::CollabDispatchParams;

// Stands in for the lookup of agent names that brief_text takes as an argument; an id it does not
// know gives an empty string.
std::string known_names(std::string_view id) { return id == "claude_code" ? "Claude Code" : ""; }

// The baseline with only agent and prompt set. The fingerprint cases start from it, so a changed
// hash comes from the fields a case sets or from its prompt.
CollabDispatchParams params(std::string prompt = "Hello") {
  CollabDispatchParams p;
  p.agent_id = "codex";
  p.prompt = std::move(prompt);
  return p;
}

TEST(CollabDispatchTexts, EachRuleOnItsCases) {
  // Request keys: the user acting in a chat and that chat's agent never share one.
  EXPECT_EQ(request_key(user_identity("s-1"), "r1"), "human:s-1\nr1");
  // Identity and request id are joined by a line feed and kept as they are: " r1 " with its spaces
  // is a different key from "r1".
  EXPECT_EQ(request_key("m1/s-1", " r1 "), "m1/s-1\n r1 ");

  // Fingerprints: golden values of the compact array, and what does and does not change them.
  const auto base = dispatch_fingerprint(params(), "Hello");
  // The store compares fingerprints to tell a repeat from a conflict, and it keeps them on disk. A
  // change to the array's order or encoding would make stored requests look like different ones,
  // so this value must not drift.
  EXPECT_EQ(base, "6d624bdd61070b16335bc2d511da2944a4d336444972cc4b22986b9a57b00363");
  auto full = params();
  full.folder = "/w";
  full.workspace = "worktree";
  full.model = "gpt";
  full.title = "  T ";
  full.read_only = true;
  // Quotes, a line feed and a non-ASCII letter in the prompt pin the escaping as well as the
  // fields.
  EXPECT_EQ(dispatch_fingerprint(full, "Say \"hi\"\n\u00e9"),
            "8840af4ca64c10fb1350e8d21141b51f19da01ed902571757e7c6b371b6d108d");
  // None of these fields changes the fingerprint, so a request repeated with another token or
  // approval mode still matches its record.
  auto ignored = params();
  ignored.approval_mode = "auto";
  ignored.authority = "m9/s-9";
  ignored.request_id = "r";
  ignored.token = "t";
  ignored.session_id = "s";
  EXPECT_EQ(dispatch_fingerprint(ignored, "Hello"), base);
  // An explicit false is not the same as an unset value: the two hash differently, and so does
  // naming a machine.
  auto read_only_false = params();
  read_only_false.read_only = false;
  auto here = params();
  here.machine = "m1";
  EXPECT_NE(dispatch_fingerprint(read_only_false, "Hello"), base);
  EXPECT_NE(dispatch_fingerprint(here, "Hello"), base);

  // Titles.
  const std::string sixty = std::string(59, 'a') + "\u00e9";  // 60 characters, 61 bytes
  struct TitleCase {
    std::optional<std::string> title;
    std::string prompt;
    std::string want;
  };
  // A title that is not blank is used untouched, even with outer spaces. Otherwise the first
  // prompt line with text is trimmed and cut after 60 characters, not bytes: `sixty` fits whole
  // although it has 61 bytes, and one more letter brings the ellipsis.
  const TitleCase titles[] = {
      {std::nullopt, "\n  Refactor the parser  \r\nmore", "Refactor the parser"},
      {"   ", "Fix it", "Fix it"},
      {" Mine ", "Fix it", " Mine "},
      {std::nullopt, sixty + "\nrest", sixty},
      {std::nullopt, sixty + "b", sixty + "\u2026"},
      {std::nullopt, "", "Dispatched chat"},
      {std::nullopt, " \n \r\n ", "Dispatched chat"},
  };
  for (const auto& c : titles) EXPECT_EQ(dispatch_title(c.title, c.prompt), c.want) << c.prompt;

  // Branch names: the slug, then six random hex digits.
  struct BranchCase {
    std::string title;
    std::string prefix;
  };
  // Letters are lowered and each run of other characters, non-ASCII letters included, becomes one
  // dash, with none at the start. A title with nothing usable leaves no slug, so the digits follow
  // the slash directly. In the long case the words up to "eta" take 39 characters; the 40th would
  // be a dash, so it is dropped.
  const BranchCase branches[] = {
      {"Fix the login form!", "collab/fix-the-login-form-"},
      {"\u00dcberpr\u00fcfung", "collab/berpr-fung-"},
      {"?!...", "collab/"},
      {"ABC  --  123", "collab/abc-123-"},
      // 50 characters of words: at most 40 in the slug, none ending in "-".
      {"alpha beta gamma delta epsilon zeta eta theta iota", "collab/alpha-beta-gamma-delta-epsilon-zeta-eta-"},
  };
  for (const auto& c : branches) {
    const auto got = branch_name(c.title);
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
    // regex_match must cover the whole remainder, so a slug that ran on past the expected prefix
    // would fail here.
    EXPECT_TRUE(std::regex_match(got.substr(c.prefix.size()), std::regex("[0-9a-f]{6}"))) << got;
  }
  EXPECT_NE(branch_name("same"), branch_name("same"));

  // Modes and tool names by harness.
  struct HarnessCase {
    Harness harness;
    std::optional<std::string> read_only;
    std::string tool;
  };
  // An ACP agent has no read-only mode to name, hence the empty optional, and its tool is
  // described in words that must still read well inside the brief's sentence.
  const HarnessCase harnesses[] = {
      {Harness::codex, "read-only", "mcp__quillory__send"},
      {Harness::opencode, "plan", "quillory_send"},
      {Harness::claude_code, "plan", "mcp__quillory__send"},
      {Harness::acp, std::nullopt, "the send tool on the quillory MCP server"},
  };
  for (const auto& c : harnesses) {
    EXPECT_EQ(read_only_mode(c.harness), c.read_only);
    EXPECT_EQ(send_tool_name(c.harness), c.tool);
  }

  // Briefs, from an agent and from the user.
  const protocol::session::ParentRef parent{"m1", "laptop", "s-1", "claude_code", "Plan work"};
  // The handle m1/s-1 is built from the parent's machine and session id, and the agent's id goes
  // through known_names to become "Claude Code". An agent's brief says how to send a result back.
  EXPECT_EQ(brief_text(parent, false, send_tool_name(Harness::codex), "Do X", known_names),
            "[Brief from Claude Code \u2014 \"Plan work\" on laptop (handle m1/s-1), which started this chat]\n\n"
            "Do X\n\n"
            "[Nothing you write is forwarded to it automatically. If the brief asks for an answer or a result, send it "
            "with mcp__quillory__send (to: parent, or to: m1/s-1).]");
  // With the flag set the brief speaks for the user: the parent's agent is not named, and the
  // closing note says that the user reads the chat.
  EXPECT_EQ(brief_text(parent, true, send_tool_name(Harness::acp), "Do Y", known_names),
            "[Brief from You (the user), who started this chat from \"Plan work\" on laptop (handle m1/s-1)]\n\n"
            "Do Y\n\n"
            "[The user reads this chat. Nothing you write is forwarded anywhere; to message the chat this was started "
            "from, call the send tool on the quillory MCP server with to: parent.]");
}

}  // namespace
}  // namespace qz::collab::dispatch
