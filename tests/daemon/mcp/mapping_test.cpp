// Tool calls turned into `collab.*` requests: which arguments travel, under which names, in which order.

#include "daemon/mcp/mapping.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qz::mcp {
namespace {

// Hands tool calls to `rpc_for` and checks what comes back: either a `collab.*` method with its
// parameters, or a refusal with a code and message. Besides the tool and its arguments, the call
// takes the contract, a saved wait cursor and a request id. The tests fix the id when they compare
// whole parameter objects and leave it out when they check the generated ones. Parameters are
// compared as compact text, so their order counts.
json::Value args(const char* text) { return json::parse(text).value(); }

TEST(McpMapping, ArgumentsBecomeParameters) {
  // The output order is fixed per tool, whatever order the agent used. Unknown arguments are
  // dropped, and so are a "token" or "request_id" the agent supplies; a null argument counts as
  // absent.
  const struct {
    std::string tool;
    // Contract 1 renames or drops arguments: "watch" travels as "handles", the "messages" view
    // becomes "transcript":true, the "status" view sends nothing, and "reply_to", "limit" and the
    // request id are left out.
    std::uint32_t contract;
    // Seconds become milliseconds held between 0 and 50000: 2.5 gives 2500, 75 gives 50000 and -3
    // gives 0.
    const char* arguments;
    // Fills in a contract 2 `wait` whose own cursor is missing or null. A cursor the agent gives
    // wins, and contract 1 ignores the saved one.
    std::optional<std::string> saved;
    std::string method;
    std::string params;  // compact, with request_id given as "R"
    // clang-format off
  } cases[] = {
      {"agents_list", 2, R"({"machine":"mini"})", {}, "collab.agents", "{}"},
      {"chats_list", 2, R"({"include_archived":true,"query":"x","limit":5,"extra":1})", {}, "collab.chats",
       R"({"query":"x","limit":5,"include_archived":true})"},
      {"dispatch", 2, R"({"model":"m","machine":"mini","title":"T","agent":"codex","prompt":"p"})", {}, "collab.dispatch",
       R"({"agent_id":"codex","prompt":"p","title":"T","machine":"mini","model":"m","request_id":"R"})"},
      {"dispatch", 1, R"({"agent":"codex","prompt":"p","workspace":"shared"})", {}, "collab.dispatch",
       R"({"agent_id":"codex","prompt":"p","workspace":"shared"})"},
      {"send", 2, R"({"text":"hi","to":"parent","reply_to":null,"token":"stolen","request_id":"mine"})", {},
       "collab.send", R"({"to":"parent","text":"hi","request_id":"R"})"},
      {"send", 2, R"({"to":"h","text":"t","reply_to":"m-1"})", {}, "collab.send",
       R"({"to":"h","text":"t","reply_to":"m-1","request_id":"R"})"},
      {"send", 1, R"({"to":"h","text":"t","reply_to":"m-1"})", {}, "collab.send", R"({"to":"h","text":"t"})"},
      {"wait", 2, R"({"timeout_s":75})", {}, "collab.wait", R"({"timeout_ms":50000})"},
      {"wait", 2, R"({"timeout_s":-3})", {}, "collab.wait", R"({"timeout_ms":0})"},
      {"wait", 2, R"({"timeout_s":2.5})", {}, "collab.wait", R"({"timeout_ms":2500})"},
      {"wait", 2, R"({"timeout_s":null})", {}, "collab.wait", "{}"},
      {"wait", 2, R"({"cursor":null,"watch":["a"]})", "wc1.saved", "collab.wait", R"({"watch":["a"],"cursor":"wc1.saved"})"},
      {"wait", 2, R"({"cursor":"wc1.own"})", "wc1.saved", "collab.wait", R"({"cursor":"wc1.own"})"},
      {"wait", 1, R"({"watch":["a"],"timeout_s":1})", "wc1.saved", "collab.wait", R"({"handles":["a"],"timeout_ms":1000})"},
      {"read", 2, R"({"cursor":"c","view":"messages","handle":"h","limit":3})", {}, "collab.read",
       R"({"handle":"h","view":"messages","limit":3,"cursor":"c"})"},
      {"read", 1, R"({"handle":"h","view":"messages","limit":3})", {}, "collab.read", R"({"handle":"h","transcript":true})"},
      {"read", 1, R"({"handle":"h","view":"status"})", {}, "collab.read", R"({"handle":"h"})"},
      {"cancel", 2, R"({"handle":"h","token":"t"})", {}, "collab.cancel", R"({"handle":"h"})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // "R" is passed for every case, so the rows without it also show which calls must not carry a
    // request id.
    auto mapped = rpc_for(c.tool, args(c.arguments), c.contract, c.saved, "R");
    // Fatal, because `std::get` throws when the variant holds a refusal.
    ASSERT_TRUE(std::holds_alternative<Rpc>(mapped)) << c.tool;
    auto& rpc = std::get<Rpc>(mapped);
    EXPECT_EQ(rpc.method, c.method);
    EXPECT_EQ(json::dump(rpc.params), c.params) << c.tool << " " << c.arguments;
  }
}

TEST(McpMapping, EveryCreatingCallGetsItsOwnRequestId) {
  // The shape of a random (version 4) UUID in lowercase: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  // The two sends have identical arguments and must still differ in id, or the daemon would take
  // the second for a repeat of the first.
  for (const char* tool : {"send", "send", "dispatch"}) {
    // The last empty argument makes `rpc_for` generate the id itself. One argument object serves
    // both tools, as each picks out only its own names.
    auto rpc = std::get<Rpc>(rpc_for(tool, args(R"({"to":"h","text":"t","agent":"a","prompt":"p"})"), 2, {}, {}));
    auto id = rpc.params.at("request_id").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
}

TEST(McpMapping, Refusals) {
  // A string, a boolean and an array are all refused as a timeout, even "30", which reads as a
  // number. Only null passes as not given.
  const struct {
    std::string tool;
    std::uint32_t contract;
    const char* arguments;
    std::string message;
  } cases[] = {
      {"delete_everything", 2, "{}", "unknown tool: delete_everything"},
      // A wait the agent bounded is not silently left to the default.
      {"wait", 2, R"({"timeout_s":"30"})", "invalid params: `timeout_s` must be a number of seconds"},
      {"wait", 1, R"({"timeout_s":true})", "invalid params: `timeout_s` must be a number of seconds"},
      {"wait", 2, R"({"timeout_s":[5]})", "invalid params: `timeout_s` must be a number of seconds"},
  };
  for (const auto& c : cases) {
    auto mapped = rpc_for(c.tool, args(c.arguments), c.contract, {}, {});
    ASSERT_TRUE(std::holds_alternative<Refusal>(mapped)) << c.arguments;
    // JSON-RPC's code for invalid params, expected for an unknown tool as well as for a bad
    // argument.
    EXPECT_EQ(std::get<Refusal>(mapped).code, -32602);
    EXPECT_EQ(std::get<Refusal>(mapped).message, c.message);
  }
}

}  // namespace
}  // namespace qz::mcp
