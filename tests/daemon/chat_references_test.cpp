/*
 * Tests what a prompt's references to other chats lead to. chat_reference_hints pairs a block's
 * index with a line telling the agent how to read that chat live, while grant_chat_references
 * gives the session the right to read it. Both take handles through the same parsing and reach the
 * outside through ChatReferenceAccess, played here by FakeCollab. A hint needs a linked or own
 * machine and an adapter with the collab capability; a grant needs neither.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "daemon/engine/base/chat_references.hpp"

namespace tu = qz::engine::turns;
namespace it = qz::protocol::items;
using qz::protocol::ids::Harness;
using qz::protocol::session::Capabilities;

namespace {

// Plays a machine called "me" that is linked to "peer" only, and keeps all grants in memory.
class FakeCollab : public tu::ChatReferenceAccess {
 public:
  std::optional<std::string> machine_id() const override { return "me"; }
  bool has_link(std::string_view m) const override { return links.contains(std::string(m)); }
  qz::Result<void> grant_reads(std::string_view session, const std::vector<std::string>& handles) override {
    // Creates the session's entry even for an empty list of handles, so a missing entry proves
    // that no grant was asked for.
    auto& set = grants[std::string(session)];
    auto before = set.size();
    set.insert(handles.begin(), handles.end());
    if (set.size() != before) ++saves;
    return qz::ok();
  }
  std::set<std::string> links{"peer"};
  std::map<std::string, std::set<std::string>> grants;
  int saves = 0;
};

it::ContentBlock chat(std::string handle) {
  it::ChatReferenceBlock b;
  b.handle = std::move(handle);
  b.text = "snapshot";
  return b;
}

struct CapsProbe {
  bool collab = true;
  int asked = 0;
  // The returned function points back to this probe to count its calls, so the probe must outlive
  // it.
  std::function<Capabilities()> fn() {
    return [this] {
      ++asked;
      Capabilities c;
      c.collab = collab;
      return c;
    };
  }
};

}  // namespace

TEST(ChatReferences, ParseHandle) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A handle without a slash belongs to the own machine: s-1 becomes me/s-1. Outer white space is
  // dropped, further slashes are kept, and an empty part on either side of the slash is refused.
  const Case cases[] = {{"s-1", "me/s-1"},    {"  m/s-2 ", "m/s-2"},  {"m/a/b", "m/a/b"}, {"/s", std::nullopt},
                        {"m/", std::nullopt}, {" \t ", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    auto h = tu::parse_handle(c.text, "me");
    EXPECT_EQ(h ? std::optional(h->text()) : std::nullopt, c.want) << c.text;
  }
}

TEST(ChatReferences, Hints) {
  FakeCollab collab;
  CapsProbe caps;
  std::vector<it::ContentBlock> blocks{it::TextBlock{"hi"},  it::ImageBlock{"image/png", "AA"},
                                       chat("s-9"),          chat("peer/s-8"),
                                       chat("stranger/s-7"), chat("/bad")};
  auto hints = tu::chat_reference_hints(caps.fn(), Harness::codex, blocks, collab);
  // The chats at 2 and 3 get hints. The one at 4 is on a machine without a link and the one at 5
  // names no machine, so both are passed over without an error.
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].first, 2u);
  EXPECT_EQ(hints[0].second,
            "[To read this chat again, live, call mcp__quillory__read with handle: me/s-9 and view: \"messages\".]");
  EXPECT_EQ(hints[1].first, 3u);

  // Each harness has its own name for the same tool; for acp the hint describes the tool in words.
  const std::pair<Harness, std::string> tools[] = {{Harness::claude_code, "mcp__quillory__read"},
                                                   {Harness::opencode, "quillory_read"},
                                                   {Harness::acp, "the read tool on the quillory MCP server"}};
  for (const auto& [h, tool] : tools) {
    auto one = tu::chat_reference_hints(caps.fn(), h, {chat("s-1")}, collab);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].second,
              "[To read this chat again, live, call " + tool + " with handle: me/s-1 and view: \"messages\".]");
  }
}

TEST(ChatReferences, AdapterAskedOnlyForChatReferences) {
  FakeCollab collab;
  CapsProbe caps;
  EXPECT_TRUE(tu::chat_reference_hints(caps.fn(), Harness::codex, {it::TextBlock{"x"}}, collab).empty());
  EXPECT_EQ(caps.asked, 0);
  tu::grant_chat_references("s-0", {it::TextBlock{"x"}}, collab);
  EXPECT_TRUE(collab.grants.empty());

  caps.collab = false;
  EXPECT_TRUE(tu::chat_reference_hints(caps.fn(), Harness::codex, {chat("s-1")}, collab).empty());
  EXPECT_EQ(caps.asked, 1);
  // Without the tools there is no hint, but the grant is still made.
  tu::grant_chat_references("s-0", {chat("s-1")}, collab);
  EXPECT_EQ(collab.grants["s-0"], (std::set<std::string>{"me/s-1"}));
}

TEST(ChatReferences, Grants) {
  FakeCollab collab;
  tu::grant_chat_references("s-0", {chat("s-1"), chat("stranger/s-2"), chat(" / "), it::TextBlock{"x"}}, collab);
  // The chat on the unlinked machine is granted too, while " / " has no usable part and is
  // skipped. One save for two handles shows that they went in a single call.
  EXPECT_EQ(collab.grants["s-0"], (std::set<std::string>{"me/s-1", "stranger/s-2"}));
  EXPECT_EQ(collab.saves, 1);
  // Referencing the same chats again does not grow the set, so nothing is saved.
  tu::grant_chat_references("s-0", {chat("me/s-1")}, collab);
  EXPECT_EQ(collab.saves, 1);
  // Only unparsable handles: nothing collected, nothing asked.
  tu::grant_chat_references("s-3", {chat("/")}, collab);
  EXPECT_FALSE(collab.grants.contains("s-3"));
}

TEST(ChatReferences, CollaborationNotAvailable) {
  // The probe still reports the collab capability here, so it is the missing collaboration alone
  // that suppresses the hint.
  tu::CollabUnavailable none;
  CapsProbe caps;
  EXPECT_TRUE(tu::chat_reference_hints(caps.fn(), Harness::codex, {chat("s-1")}, none).empty());
  tu::grant_chat_references("s-0", {chat("s-1")}, none);  // never fails the prompt
  auto r = none.grant_reads("s-0", {"m/s"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), qz::ErrorKind::unavailable);
  EXPECT_EQ(r.error().message(), "collaboration is not available");
}
