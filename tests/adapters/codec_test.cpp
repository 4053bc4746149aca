/*
 * Checks JSON-RPC framing in both directions: what the two codecs write, and how classify sorts a
 * received line into a request, a notification, a response or an error. Expected frames are
 * compared as text, so member order and escaping count as much as values. Ids link the two halves:
 * the id taken from a classified request must encode into a response unchanged. Each test builds
 * its own input from literals, so they can run in any order.
 */
#include "adapters/codec.hpp"

#include <gtest/gtest.h>

#include "support/json/json.hpp"

namespace qz::adapters::codec {
namespace {

// The parse result is dereferenced without a check, so pass only literals that are valid JSON.
json::Value J(std::string_view s) { return *json::parse(s); }

TEST(Codec, EncodersWriteMembersInOrder) {
  struct Case {
    Codec codec;
    std::string got;
    std::string want;
  };
  // Params keep their source order, "b" before "a". An outgoing request id may be as large as
  // 2^64-1, while response ids may be negative or strings. Non-ASCII text stays as raw UTF-8, but
  // control characters, quotes and backslashes are escaped.
  const Case cases[] = {
      {acp_codec, acp_codec.encode_request(7, "initialize", J(R"({"b":1,"a":[true]})")),
       R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"b":1,"a":[true]}})"},
      {codex_codec, codex_codec.encode_request(7, "initialize", J(R"({"b":1,"a":[true]})")),
       R"({"id":7,"method":"initialize","params":{"b":1,"a":[true]}})"},
      {codex_codec, codex_codec.encode_request(18446744073709551615ull, "x", json::Value()),
       R"({"id":18446744073709551615,"method":"x","params":null})"},
      {acp_codec, acp_codec.encode_response(RequestId(std::string("abc")), json::Value()),
       R"({"jsonrpc":"2.0","id":"abc","result":null})"},
      {codex_codec, codex_codec.encode_response(RequestId(-4), J(R"({"decision":"accept"})")),
       R"({"id":-4,"result":{"decision":"accept"}})"},
      {acp_codec, acp_codec.encode_error_response(RequestId(3), -32601, "method not found"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {acp_codec, acp_codec.line(J(R"({"method":"session/cancel","params":{"sessionId":"é\u0001\"\\"}})")),
       "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"\xc3\xa9\\u0001\\\"\\\\\"}}"},
      // A frame's own jsonrpc keeps the first position with the frame's value.
      {acp_codec, acp_codec.line(J(R"({"method":"m","jsonrpc":"1.0"})")), R"({"jsonrpc":"1.0","method":"m"})"},
      {codex_codec, codex_codec.line(J(R"({"method":"m","params":[1.5,1e300]})")),
       R"({"method":"m","params":[1.5,1e300]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    // A frame has to fit on one line, so a raw newline inside it would cut it in two.
    EXPECT_EQ(c.got.find('\n'), std::string::npos);
  }
}

TEST(Codec, LineOfNonObjectIsAnInvariantBreak) {
  // The statement runs in a child process, so its abort does not end the test run. The pattern is
  // a regular expression, hence the escaped brackets.
  EXPECT_DEATH((void)acp_codec.line(json::Value::array()), "encoders build JSON objects, got \\[\\]");
}

TEST(Classify, SortsLinesByIdAndMethod) {
  {
    auto f = classify(R"( {"jsonrpc":"2.0","id":5,"method":"fs/read","params":[1,2]} )");
    ASSERT_TRUE(f.ok());
    auto& r = std::get<Request>(*f);
    EXPECT_EQ(r.id, RequestId(5));
    EXPECT_EQ(r.method, "fs/read");
    EXPECT_EQ(json::dump(r.params), "[1,2]");
  }
  {
    // An empty method is still a method: being a string is what counts, not its content.
    auto f = classify(R"({"method":"","params":{"x":1}})");
    ASSERT_TRUE(f.ok());
    auto& n = std::get<Notification>(*f);
    EXPECT_EQ(n.method, "");
    EXPECT_EQ(json::dump(n.params), R"({"x":1})");
  }
  {
    auto f = classify(R"({"method":"m"})");
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(std::get<Notification>(*f).params.is_null());
  }
  {
    auto f = classify(R"({"id":1,"result":{"ok":true}})");
    ASSERT_TRUE(f.ok());
    auto& r = std::get<Response>(*f);
    EXPECT_EQ(json::dump(*r.result), R"({"ok":true})");
    EXPECT_FALSE(r.error.has_value());
  }
  {
    // An id alone makes a response, with both result and error unset.
    auto f = classify(R"({"id":1})");
    ASSERT_TRUE(f.ok());
    auto& r = std::get<Response>(*f);
    EXPECT_FALSE(r.result.has_value());
    EXPECT_FALSE(r.error.has_value());
  }
  {
    auto f = classify(R"({"id":"x","result":null,"error":{"code":1}})");
    ASSERT_TRUE(f.ok());
    auto& r = std::get<Response>(*f);
    // A result of null is present and holds null, which differs from an absent result.
    ASSERT_TRUE(r.result.has_value());
    EXPECT_TRUE(r.result->is_null());
    EXPECT_EQ(json::dump(*r.error), R"({"code":1})");
  }
}

TEST(Classify, IdAndMethodRules) {
  struct Case {
    const char* line;
    int kind;  // 0 request, 1 notification, 2 response, -1 error
    const char* id_display;
  };
  // An id counts only as a string or a signed 64-bit integer: 9223372036854775807 fits, one more
  // does not, and 1e2 is a float although its value is whole. With an unusable id a string method
  // still makes a notification. A method of another type counts as absent, so id 2 with method 5
  // is a response.
  const Case cases[] = {
      {R"({"id":1.5,"method":"m"})", 1, ""},
      {R"({"id":null,"method":"m"})", 1, ""},
      {R"({"id":true,"method":"m"})", 1, ""},
      {R"({"id":9223372036854775808,"method":"m"})", 1, ""},
      {R"({"id":9223372036854775807,"method":"m"})", 0, "9223372036854775807"},
      {R"({"id":-9223372036854775808,"method":"m"})", 0, "-9223372036854775808"},
      {R"({"id":-1,"method":"m"})", 0, "-1"},
      {R"({"id":"abc","method":"m"})", 0, "abc"},
      {R"({"id":1e2,"method":"m"})", 1, ""},
      {R"({"id":[1],"method":"m"})", 1, ""},
      {R"({"id":2,"method":5})", 2, "2"},
      {R"({"id":2,"method":null,"result":1})", 2, "2"},
      {R"({"id":1.5})", -1, ""},
      {R"({"result":1})", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = classify(c.line);
    if (c.kind < 0) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), std::string("frame has neither id nor method: ") + c.line);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    // Relies on the variant's order of alternatives: request, notification, response.
    EXPECT_EQ(static_cast<int>(f->index()), c.kind);
    if (c.kind == 0) {
      EXPECT_EQ(std::get<Request>(*f).id.display(), c.id_display);
    } else if (c.kind == 2) {
      EXPECT_EQ(std::get<Response>(*f).id.display(), c.id_display);
    }
  }
}

TEST(Classify, MalformedLines) {
  auto arr = classify(R"([1,2])");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message(), "frame is not a JSON object: [1,2]");

  auto two = classify(R"({"id":1} {"id":2})");
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().message().find("trailing characters"), std::string::npos);
  EXPECT_NE(two.error().message().find("line 1"), std::string::npos);

  auto bad = classify(R"({"id":1,)");
  ASSERT_FALSE(bad.ok());
  // Syntax errors lack the "frame " wording that the shape errors above begin with.
  EXPECT_EQ(bad.error().message().find("frame "), std::string::npos);
}

TEST(Classify, DropsOtherMembersAndKeepsParams) {
  auto f = classify(R"({"jsonrpc":"2.0","method":"n","params":["a",{"z":1,"a":2}],"extra":1})");
  ASSERT_TRUE(f.ok());
  auto& n = std::get<Notification>(*f);
  EXPECT_EQ(json::dump(n.params), R"(["a",{"z":1,"a":2}])");
  // Re-encoding a classified request gives the same members back.
  auto r = classify(R"({"id":"q","method":"m","params":null})");
  ASSERT_TRUE(r.ok());
  // The string id must come back quoted, or the peer could not match the response.
  EXPECT_EQ(codex_codec.encode_response(std::get<Request>(*r).id, json::Value(1)), R"({"id":"q","result":1})");
}

TEST(RequestId, DisplayForm) {
  EXPECT_EQ(RequestId(std::string("abc")).display(), "abc");
  EXPECT_EQ(RequestId(-12).display(), "-12");
  EXPECT_FALSE(RequestId::from_value(json::Value(1.0)).has_value());
  EXPECT_FALSE(RequestId::from_value(json::Value::object()).has_value());
  EXPECT_EQ(*RequestId::from_value(json::Value("t")), RequestId(std::string("t")));
}

}  // namespace
}  // namespace qz::adapters::codec
