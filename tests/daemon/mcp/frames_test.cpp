// The frames `qz mcp` writes, the machine filter of `agents_list` and the failure texts agents read.

#include "daemon/mcp/frames.hpp"

#include <gtest/gtest.h>

#include "daemon/mcp/daemon.hpp"

namespace qz::mcp {
namespace {

// Passes small JSON literals and failure values through the functions that write frames, carry
// back a request's id, filter agent rows and word failures, then compares the resulting text
// exactly. Key order, spacing and number spelling are all part of what is checked, so a change
// that yields equivalent JSON can still fail. No socket or daemon takes part, and each test stands
// alone.
TEST(McpFrames, KeysInWireOrder) {
  EXPECT_EQ(result_frame(json::Value(7), json::Value::object()), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // A default-constructed id is written as null, which is what JSON-RPC asks for when a request's
  // id could not be read.
  EXPECT_EQ(error_frame(RequestId(), -32700, "parse error: x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: x"}})");
  EXPECT_EQ(json::dump(text_result("ok", false)), R"({"content":[{"type":"text","text":"ok"}]})");
  // "isError" appears only on a failed result; a good one leaves the key out instead of writing
  // false.
  EXPECT_EQ(json::dump(text_result("no", true)), R"({"content":[{"type":"text","text":"no"}],"isError":true})");
}

// The id an answer carries back: the request's own text wherever the tree would write a number otherwise.
TEST(McpFrames, RequestIdAsWritten) {
  // Numbers keep their spelling: 1.50 stays 1.50, and integers beyond 64 bits keep every digit.
  // Strings are written afresh, so an escaped b comes back as a plain one, and spaces between
  // tokens are dropped inside an array or object. The key is matched after unescaping, the last of
  // two counts, and an "id" nested in "params" is passed over.
  const struct {
    const char* request;
    const char* id;
  } cases[] = {
      {R"({"id":7,"method":"ping"})", "7"},
      {R"({"id":-7})", "-7"},
      {R"({"id":"a\u0062 c"})", R"("ab c")"},
      {R"({"id":null})", "null"},
      {R"({"id":1.23e29})", "1.23e29"},
      {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"id":-9223372036854775809})", "-9223372036854775809"},
      {R"({"id":1.50})", "1.50"},
      {R"( { "method" : "x" , "id" : [ 1.0 , { "a b" : 2e0 } ] } )", R"([1.0,{"a b":2e0}])"},
      {R"({"id":1.0,"id":2.0E+1})", "2.0E+1"},
      {R"({"i\u0064":3.0})", "3.0"},
      {R"({"params":{"id":9.5},"id":7.5})", "7.5"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.request).value();
    // Both the parsed value and the raw request go in, since the tree alone no longer knows how a
    // number was spelled.
    EXPECT_EQ(RequestId::of(v.at("id"), c.request).text(), c.id) << c.request;
  }
}

TEST(McpFrames, AnswerRenderedIndentedInItsOwnOrder) {
  auto v = json::parse(R"({"z":1,"a":["é",{}],"e":{}})").value();
  // Empty containers stay on one line, "z" keeps its place before "a", and non-ASCII text is not
  // escaped.
  EXPECT_EQ(render_answer(v), "{\n  \"z\": 1,\n  \"a\": [\n    \"é\",\n    {}\n  ],\n  \"e\": {}\n}");
}

TEST(McpFrames, MachineFilter) {
  // The rows include one that is not an object and one without a machine name, whose id differs
  // from the first only in case.
  const char* rows = R"({"agents":[{"agent":"a","machine":"m-1","machine_name":"Mini"},
                                   {"agent":"b","machine":"m-2","machine_name":"Studio"},
                                   "junk",
                                   {"agent":"c","machine":"M-1"}],"unreachable":[]})";
  // A row stays if its machine id or its name matches, ignoring case: "m-1" keeps both "m-1" and
  // "M-1". The "junk" row goes under any filter but stays when none is given. An answer without an
  // "agents" array passes through unchanged.
  const struct {
    const char* answer;
    std::optional<std::string> machine;
    std::string kept;  // compact answer after filtering
  } cases[] = {
      {rows, "mINI", R"({"agents":[{"agent":"a","machine":"m-1","machine_name":"Mini"}],"unreachable":[]})"},
      {rows, "m-1",
       R"({"agents":[{"agent":"a","machine":"m-1","machine_name":"Mini"},{"agent":"c","machine":"M-1"}],"unreachable":[]})"},
      {rows, "nowhere", R"({"agents":[],"unreachable":[]})"},
      {rows, std::nullopt, json::dump(json::parse(rows).value())},
      {R"({"agents":[]})", "x", R"({"agents":[]})"},
      {R"({"agents":{"a":1}})", "x", R"({"agents":{"a":1}})"},
      {R"([1,2])", "x", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(filter_machine(json::parse(c.answer).value(), c.machine)), c.kept);
}

TEST(McpFrames, FailureTexts) {
  const struct {
    Failure f;
    // Changes the text only for an unanswered call: with an id the message speaks of 3 attempts
    // and names the operation, without one it only says the call may have arrived.
    std::optional<std::string> request_id;
    std::string text;
  } cases[] = {
      {{Failure::Kind::rpc, -32036, "busy"},
       {},
       "Another `wait` is already receiving your messages; only one can run at a time. Let it return (it lasts at most "
       "50 s) before calling `wait` again. `read`, `send` and the other tools still work meanwhile."},
      {{Failure::Kind::rpc, -32001, "unknown session token (the chat was archived, or the daemon restarted)"},
       "r",
       "unknown session token (the chat was archived, or the daemon restarted)"},
      {{Failure::Kind::unsent, 0, "connecting to the daemon at /s: No such file or directory"},
       "r",
       "connecting to the daemon at /s: No such file or directory (not sent: nothing happened)"},
      {{Failure::Kind::unanswered, 0, "timed out waiting for the daemon's answer"},
       {},
       "timed out waiting for the daemon's answer. The call may have reached Quillory; check with `read` before "
       "repeating it."},
      {{Failure::Kind::unanswered, 0, "gone"},
       "r-1",
       "No answer from Quillory after 3 attempts (gone). The operation (request_id r-1) may have been accepted. Check "
       "with `read` or `chats_list` before trying again; a new call is a new operation and could duplicate it."},
  };
  // Code -32036 gets its own advice in place of the daemon's "busy", while -32001 passes the
  // daemon's message on untouched.
  for (const auto& c : cases) EXPECT_EQ(c.f.explain(c.request_id), c.text);
}

}  // namespace
}  // namespace qz::mcp
