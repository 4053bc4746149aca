/*
 * Builds the JSON tool records and picks the instructions text for one Selection, keeping no state
 * between calls. tool_list turns the contract number into the flag `two` and passes it to the
 * builders whose schema or wording depends on it. A builder collects its argument schemas in one
 * object, and tool_record wraps that with the name and description.
 */
#include "daemon/mcp/catalogue.hpp"

#include <string>
#include <utility>

#include "daemon/mcp/tool_texts.hpp"

namespace qz::mcp {
namespace {

namespace tt = tool_texts;

// One property: type first, then its constraint, then the description where it has one.
json::Value property(const char* type, const char* description = nullptr) {
  json::Value p = json::Value::object();
  p["type"] = type;
  // A null description leaves the key out instead of writing null, as for `text` in send and
  // `handle` in read and cancel.
  if (description != nullptr) p["description"] = description;
  return p;
}

// Both bounds are inclusive: 1 and 100 fit, 0 does not. They are only declared in the schema;
// nothing here checks a call's arguments.
json::Value bounded_integer(const char* description = nullptr) {
  json::Value p = json::Value::object();
  p["type"] = "integer";
  p["minimum"] = 1;
  p["maximum"] = 100;
  if (description != nullptr) p["description"] = description;
  return p;
}

// The enum keeps the order of `values`. The description is written unconditionally, unlike in
// property, so it must not be null.
json::Value one_of(std::initializer_list<const char*> values, const char* description) {
  json::Value p = json::Value::object();
  p["type"] = "string";
  p["enum"] = json::Value::array();
  for (const char* v : values) p["enum"].push_back(v);
  p["description"] = description;
  return p;
}

// Names in `required` must match keys of `properties`; nothing here compares them. dispatch passes
// {"agent", "prompt"} and gets both listed, while wait passes none and its schema has no
// `required` key at all.
json::Value tool_record(const char* name, std::string description, json::Value properties,
                        std::initializer_list<const char*> required = {}) {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required.size() > 0) {
    schema["required"] = json::Value::array();
    for (const char* r : required) schema["required"].push_back(r);
  }
  // This makes an undeclared argument invalid under the schema, so a new argument has to be added
  // to its tool's properties too.
  schema["additionalProperties"] = false;
  json::Value t = json::Value::object();
  t["name"] = name;
  t["description"] = std::move(description);
  t["inputSchema"] = std::move(schema);
  return t;
}

json::Value agents_list_tool(bool two) {
  json::Value props = json::Value::object();
  if (two) props["machine"] = property("string", "Only this machine's rows: a machine id or name.");
  return tool_record("agents_list", two ? tt::kAgentsList2 : tt::kAgentsList1, std::move(props));
}

json::Value chats_list_tool() {
  json::Value props = json::Value::object();
  props["query"] = property("string", "Words to match in titles and folder paths.");
  props["agent"] = property("string", "Only chats on this agent (id or display name).");
  props["machine"] = property("string", "Only chats on this machine (id or name).");
  props["limit"] = bounded_integer();
  props["cursor"] = property("string", "`next_cursor` from the previous page.");
  props["include_archived"] = property("boolean", "Also list archived chats (read-only).");
  return tool_record("chats_list", tt::kChatsList, std::move(props));
}

// Only the description varies with the selection. Contract 1 with `external` set gives kDispatch1
// followed by kDispatch1External; from contract 2 on, `external` has no effect here.
json::Value dispatch_tool(const Selection& s, bool two) {
  std::string description =
      two ? tt::kDispatch2 : std::string(tt::kDispatch1) + (s.external ? tt::kDispatch1External : tt::kDispatch1Woken);
  json::Value props = json::Value::object();
  props["agent"] = property("string", R"(Agent id from agents_list, e.g. "codex" or "claude".)");
  props["prompt"] = property("string", "The new chat's first message: the whole task, self-contained.");
  props["machine"] = property("string", "Linked machine id to run on; omit for this machine.");
  props["folder"] = property("string", "Absolute folder to run in; omit for your own folder.");
  props["workspace"] = one_of({"shared", "worktree"}, "The folder as is, or an own git worktree.");
  props["model"] = property("string", "Model for the new chat; omit for the agent's default.");
  props["title"] = property("string", "Short title for the new chat, shown in the sidebar.");
  return tool_record("dispatch", std::move(description), std::move(props), {"agent", "prompt"});
}

json::Value send_tool(bool two) {
  json::Value props = json::Value::object();
  props["to"] = property("string", two ? R"(A chat's handle, or "parent".)" : R"(A handle, or "parent".)");
  props["text"] = property("string");
  if (two) props["reply_to"] = property("string", "The message_id of a message you received that this answers.");
  return tool_record("send", two ? tt::kSend2 : tt::kSend1, std::move(props), {"to", "text"});
}

// `watch` changes meaning with the contract: under the first it narrows what is waited for, from
// the second on it adds chats to the report.
json::Value wait_tool(const Selection& s, bool two) {
  std::string description =
      two ? tt::kWait2 : std::string(tt::kWait1) + (s.external ? tt::kWait1External : tt::kWait1Woken);
  json::Value watch = json::Value::object();
  watch["type"] = "array";
  watch["items"] = json::Value::object({{"type", "string"}});
  watch["description"] = two ? "Handles of chats whose activity to report too."
                             : "Handles of chats to wait for; omit for every chat you dispatched and your parent.";
  json::Value props = json::Value::object();
  props["watch"] = std::move(watch);
  // The cap stands only in the description. The schema has no `maximum`, so a value such as 120
  // still fits it.
  props["timeout_s"] = property("number", "Seconds to wait at most (capped at 50).");
  if (two)
    props["cursor"] =
        property("string", "The `cursor` a previous wait returned; omit to continue from your last wait.");
  return tool_record("wait", std::move(description), std::move(props));
}

json::Value read_tool(bool two) {
  json::Value props = json::Value::object();
  props["handle"] = property("string");
  props["view"] =
      one_of({"status", "messages"}, two ? R"("status" (default) or "messages" for a page of its conversation.)"
                                         : R"("messages" also returns the chat's conversation as text.)");
  if (two) {
    props["limit"] = bounded_integer("Messages per page (default 20).");
    props["cursor"] = property("string", "`next_cursor` of the previous page, for older messages.");
  }
  return tool_record("read", two ? tt::kRead2 : tt::kRead1, std::move(props), {"handle"});
}

json::Value cancel_tool(bool two) {
  json::Value props = json::Value::object();
  props["handle"] = property("string");
  return tool_record("cancel", two ? tt::kCancel2 : tt::kCancel1, std::move(props), {"handle"});
}

}  // namespace

// From contract 2 on all seven tools are listed. Contract 1 leaves out chats_list, which gives
// six, and a child chat there also loses dispatch, which gives five.
json::Value tool_list(const Selection& s) {
  const bool two = s.contract >= 2;
  json::Value list = json::Value::array();
  list.push_back(agents_list_tool(two));
  if (two) list.push_back(chats_list_tool());
  // A dispatched chat can't dispatch further under the older contract.
  if (two || !s.is_child) list.push_back(dispatch_tool(s, two));
  list.push_back(send_tool(two));
  list.push_back(wait_tool(s, two));
  list.push_back(read_tool(two));
  list.push_back(cancel_tool(two));
  return list;
}

// `external` is tested first, so `is_child` matters only for a chat inside the daemon under
// contract 1. The view refers to a text in tool_texts, not to a copy.
std::string_view instructions(const Selection& s) {
  if (s.external) return s.contract >= 2 ? tt::kInstructions4 : tt::kInstructions5;
  if (s.contract >= 2) return tt::kInstructions1;
  return s.is_child ? tt::kInstructions3 : tt::kInstructions2;
}

}  // namespace qz::mcp
