// The tool catalogue and instructions `qz mcp` shows, by contract, outside mode and dispatched chats.

#include "daemon/mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::mcp {
namespace {

// Asks for the tool list and the instructions under different selections of contract number,
// outside flag and child flag, and compares the answers with fixed texts, key lists and byte
// counts. Small helpers flatten the JSON into plain strings, so a failed comparison prints
// readable lists. The list comparisons are ordered, so moving a tool or an argument fails just as
// dropping one does. The tests share no state: each builds its own catalogue from the selections
// it names.
std::vector<std::string> names(const json::Value& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.at("name").get<std::string>());
  return out;
}

// A tool that isn't listed gives an empty text instead of throwing, so an `ends_with` check on it
// fails as an ordinary expectation.
std::string description(const json::Value& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.at("name") == name) return t.at("description").get<std::string>();
  return "";
}

// Keys come out in the order the object iterates them. The expectations count on insertion order:
// a sorted object would put "description" before "name".
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(McpCatalogue, ToolsListedBySelection) {
  const std::vector<std::string> all = {"agents_list", "chats_list", "dispatch", "send", "wait", "read", "cancel"};
  // From contract 2 on, the flags change nothing and a higher number such as 7 gets the same seven
  // tools. Below 2 there is no `chats_list`, and a child also loses `dispatch`, which leaves five.
  const struct {
    Selection s;
    std::vector<std::string> tools;
  } cases[] = {
      {{2, false, false}, all},
      {{2, false, true}, all},
      {{7, true, false}, all},
      {{1, false, false}, {"agents_list", "dispatch", "send", "wait", "read", "cancel"}},
      {{1, true, false}, {"agents_list", "dispatch", "send", "wait", "read", "cancel"}},
      {{1, false, true}, {"agents_list", "send", "wait", "read", "cancel"}},
      {{0, false, true}, {"agents_list", "send", "wait", "read", "cancel"}},
  };
  // The three values are printed without separators: contract 2, not outside, child reads "201".
  for (const auto& c : cases) EXPECT_EQ(names(tool_list(c.s)), c.tools) << c.s.contract << c.s.external << c.s.is_child;
}

TEST(McpCatalogue, OlderContractDescriptionsEndForChatsOrOutsideAgents) {
  const std::string outside_dispatch =
      " Nothing wakes you when it finishes: call `wait` until it is idle, or `read` it later.";
  const std::string chat_dispatch =
      " When its turn finishes you are woken with a message carrying its last reply, so you do not need to poll.";
  const std::string outside_wait = " Nothing wakes you when a chat finishes, so this is how you learn it did.";
  const std::string chat_wait = " You are woken automatically when a child finishes, so `wait` is for when you have "
                                "nothing else to do meanwhile.";
  // Only contract 1 varies these endings, and the outside flag picks between them: an outside
  // agent is told that nothing wakes it, a chat that it will be woken.
  auto outside = tool_list({1, true, false});
  auto chat = tool_list({1, false, false});
  EXPECT_TRUE(description(outside, "dispatch").ends_with(outside_dispatch));
  EXPECT_TRUE(description(outside, "wait").ends_with(outside_wait));
  EXPECT_TRUE(description(chat, "dispatch").ends_with(chat_dispatch));
  EXPECT_TRUE(description(chat, "wait").ends_with(chat_wait));
  for (bool external : {false, true}) {
    auto two = tool_list({2, external, false});
    // All four endings are searched for in both tools, anywhere in the text, so one that slipped
    // into the wrong tool or into the middle is caught too.
    for (const auto& ending : {outside_dispatch, chat_dispatch, outside_wait, chat_wait}) {
      EXPECT_EQ(description(two, "dispatch").find(ending), std::string::npos);
      EXPECT_EQ(description(two, "wait").find(ending), std::string::npos);
    }
  }
}

// The arguments each set offers, in order, with the required ones; and every record's key order.
TEST(McpCatalogue, SchemasBySet) {
  const struct {
    std::uint32_t contract;
    std::string tool;
    std::vector<std::string> properties;
    // Empty means the schema must have no "required" key at all, not an empty array.
    std::vector<std::string> required;
  } cases[] = {
      {2, "agents_list", {"machine"}, {}},
      {1, "agents_list", {}, {}},
      {2, "chats_list", {"query", "agent", "machine", "limit", "cursor", "include_archived"}, {}},
      {2, "dispatch", {"agent", "prompt", "machine", "folder", "workspace", "model", "title"}, {"agent", "prompt"}},
      {1, "dispatch", {"agent", "prompt", "machine", "folder", "workspace", "model", "title"}, {"agent", "prompt"}},
      {2, "send", {"to", "text", "reply_to"}, {"to", "text"}},
      {1, "send", {"to", "text"}, {"to", "text"}},
      {2, "wait", {"watch", "timeout_s", "cursor"}, {}},
      {1, "wait", {"watch", "timeout_s"}, {}},
      {2, "read", {"handle", "view", "limit", "cursor"}, {"handle"}},
      {1, "read", {"handle", "view"}, {"handle"}},
      {2, "cancel", {"handle"}, {"handle"}},
  };
  for (const auto& c : cases) {
    const json::Value* found = nullptr;
    auto tools = tool_list({c.contract, false, false});
    // The loop must bind by reference: `found` points into `tools` and is read after the loop,
    // where a pointer to a per-iteration copy would dangle.
    for (const auto& t : tools)
      if (t.at("name") == c.tool) found = &t;
    // Fatal, because the next step dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.tool;
    const auto& t = *found;
    EXPECT_EQ(keys(t), (std::vector<std::string>{"name", "description", "inputSchema"}));
    const auto& schema = t.at("inputSchema");
    // "required" sits between "properties" and "additionalProperties": `send` gives four keys,
    // `wait` three.
    std::vector<std::string> schema_keys = {"type", "properties"};
    if (!c.required.empty()) schema_keys.push_back("required");
    schema_keys.push_back("additionalProperties");
    EXPECT_EQ(keys(schema), schema_keys) << c.tool;
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    // "properties" has to exist even for a tool without arguments, as `agents_list` under contract
    // 1, where it is an empty object.
    EXPECT_EQ(keys(schema.at("properties")), c.properties) << c.contract << " " << c.tool;
    if (!c.required.empty()) { EXPECT_EQ(schema.at("required").get<std::vector<std::string>>(), c.required); }
    for (const auto& [name, p] : schema.at("properties").items()) EXPECT_EQ(keys(p).front(), "type") << name;
  }
  const auto two = tool_list({2, false, false});
  // Tools are taken by position here: 5 is `read` and 4 is `wait` in the contract 2 order, so a
  // tool inserted before them shifts these indexes.
  const auto& limit = two[5].at("inputSchema").at("properties").at("limit");
  EXPECT_EQ(json::dump(limit),
            R"({"type":"integer","minimum":1,"maximum":100,"description":"Messages per page (default 20)."})");
  const auto& watch = two[4].at("inputSchema").at("properties").at("watch");
  EXPECT_EQ(
      json::dump(watch),
      R"({"type":"array","items":{"type":"string"},"description":"Handles of chats whose activity to report too."})");
}

TEST(McpCatalogue, InstructionsBySelection) {
  const struct {
    Selection s;
    // Bytes, not characters: the "…" in the outside text counts as three in UTF-8.
    std::size_t bytes;
    std::string starts;
  } cases[] = {
      {{2, false, false}, 848, "The quillory tools let you work with other agents' chats"},
      {{3, false, true}, 848, "The quillory tools let you work with other agents' chats"},
      {{1, false, false}, 495, "The quillory tools let you hand work to other agents' chats"},
      {{1, false, true}, 221, "This chat was dispatched by another chat (its parent)."},
      {{2, true, false}, 870, "The quillory tools let you hand coding work to agents (Claude Code, Codex, …)"},
      {{1, true, true}, 647, "The quillory tools hand coding work to agents"},
  };
  for (const auto& c : cases) {
    auto text = instructions(c.s);
    // The start tells which text was chosen, and the size catches a change in the rest without
    // repeating it here. Any rewording therefore needs its new byte count in the table. With both
    // flags set under contract 1 the outside text is expected, not the child's.
    EXPECT_EQ(text.size(), c.bytes) << c.starts;
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
}

}  // namespace
}  // namespace qz::mcp
