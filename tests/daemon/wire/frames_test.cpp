// Wire frames: reading requests by the wire rules, the error frame's id, and the exact text of replies,
// error frames and notifications.

#include "daemon/wire/frames.hpp"

#include "daemon/wire/notifications.hpp"
#include "support/bytes.hpp"
#include "support/line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qz::wire {
namespace {

struct Case {
  const char* line;
  bool ok;
  std::uint64_t id = 0;
  std::string method;
  std::string params;              // dumped, when ok
  std::string error;               // message, when not ok
  std::string answer_id = "null";  // the error frame's id, when not ok
};

TEST(WireTest, RequestsAreReadByTheWireRules) {
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"hello"})", true, 1, "hello", "null"},
      {R"({"id":1,"method":"hello","extra":true})", true, 1, "hello", "null"},
      {R"({"id":2,"method":"session.get","params":{"a":[1,2]}})", true, 2, "session.get", R"({"a":[1,2]})"},
      {R"([5,"hello"])", true, 5, "hello", "null"},
      {R"([5,"hello",{"x":1}])", true, 5, "hello", R"({"x":1})"},
      {R"({"id":18446744073709551615,"method":"hello"})", true, 18446744073709551615ull, "hello", "null"},
      {R"([5])", false, 0, "", "", "invalid length 1, expected struct Request with 3 elements"},
      {R"([5,"hello",null,1])", false, 0, "", "", "invalid length 4, expected fewer elements in array"},
      {R"({"method":"hello"})", false, 0, "", "", "missing field `id`"},
      {R"({"id":1})", false, 0, "", "", "missing field `method`", "1"},
      {R"({"id":1,"id":2,"method":"x"})", false, 0, "", "", "duplicate field `id`", "2"},
      {R"({"id":-3,"method":"x"})", false, 0, "", "", "invalid value: integer `-3`, expected u64"},
      {R"({"id":1.5,"method":"x"})", false, 0, "", "", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"7","method":"x"})", false, 0, "", "", "invalid type: string \"7\", expected u64"},
      {R"({"id":9,"method":7})", false, 0, "", "", "invalid type: integer `7`, expected a string", "9"},
      {R"({"id":null,"method":"x"})", false, 0, "", "", "invalid type: null, expected u64"},
      {R"("hello")", false, 0, "", "", "invalid type: string \"hello\", expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto v = json::parse(c.line);
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    auto r = read_request(c.line);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("ok") : r.error().to_string());
    if (c.ok) {
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(r->params.dump(), c.params);
    } else {
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
      auto id = request_id_of(*v);
      EXPECT_EQ(id ? std::to_string(*id) : std::string("null"), c.answer_id);
    }
  }
}

TEST(WireTest, FramesAreWrittenCompactInTheirMemberOrder) {
  EXPECT_EQ(write_response({7, json::Value::parse(R"({"b":1,"a":[true]})"), std::nullopt}),
            R"({"id":7,"result":{"b":1,"a":[true]}})");
  EXPECT_EQ(write_response({7, json::Value(), std::nullopt}), R"({"id":7,"result":null})");
  EXPECT_EQ(write_response({18446744073709551615ull, std::nullopt, RpcError{-32601, "unknown method"}}),
            R"({"id":18446744073709551615,"error":{"code":-32601,"message":"unknown method"}})");
  EXPECT_EQ(write_response({3, std::nullopt, std::nullopt}), R"({"id":3})");
  // A result already written as text goes in as it is, in the result's place.
  EXPECT_EQ(write_response({5, std::nullopt, std::nullopt, ResultText{R"({"x":[1,"\u00e9"]})", nullptr, ""}}),
            R"({"id":5,"result":{"x":[1,"\u00e9"]}})");
  // Or in pieces around a kept body, which the line form carries without a copy: the same bytes.
  auto body = std::make_shared<const std::string>(R"([{"a":1},{"b":2}])");
  for (const Response& r : {Response{6, std::nullopt, std::nullopt, ResultText{R"({"rows":)", body, "}"}},
                            Response{7, std::nullopt, std::nullopt, ResultText{R"({"n":1})", nullptr, ""}}}) {
    EXPECT_EQ(write_response(r), R"({"id":)" + std::to_string(r.id) + R"(,"result":)" + r.result_text->str() + "}");
    const text::Line line = response_line(r);
    EXPECT_EQ(line.str(), write_response(r));
    EXPECT_EQ(line.size(), write_response(r).size());
    EXPECT_EQ(line.is_pieces(), r.result_text->body != nullptr);
  }
  EXPECT_EQ(response_line(Response{6, std::nullopt, std::nullopt, ResultText{"{", body, "}"}}).pieces()[1].data(),
            body->data());
  // A body held by an owner of another kind (a buffer a file was read into) is carried as it is too.
  auto held = std::make_shared<const Bytes>(std::string_view(R"([{"c":3}])"));
  const text::Line held_line = response_line(Response{10, std::nullopt, std::nullopt, ResultText{"{", held, "}"}});
  EXPECT_EQ(held_line.str(), R"({"id":10,"result":{[{"c":3}]}})");
  EXPECT_EQ(held_line.pieces()[1].data(), held->data());
  // A body in parts: the same bytes as the parts joined, each part carried as it is.
  auto parts = std::make_shared<const text::Parts>(text::Parts{std::make_shared<const std::string>(R"([{"a":1})"),
                                                               std::make_shared<const std::string>(""),
                                                               std::make_shared<const std::string>(R"(,{"b":2}])")});
  const Response in_parts{8, std::nullopt, std::nullopt, ResultText{R"({"rows":)", nullptr, "}", parts}};
  EXPECT_EQ(write_response(in_parts), R"({"id":8,"result":{"rows":[{"a":1},{"b":2}]}})");
  const text::Line line = response_line(in_parts);
  EXPECT_TRUE(line.is_pieces());
  EXPECT_EQ(line.str(), write_response(in_parts));
  EXPECT_EQ(line.size(), write_response(in_parts).size());
  EXPECT_EQ(line.pieces()[3].data(), (*parts)[2]->data());
  // A large result written as one text is carried as it was written, not copied into the line.
  const std::string large = "[" + std::string(100000, '7') + "]";
  const Response big{9, std::nullopt, std::nullopt, ResultText{large, nullptr, ""}};
  const text::Line big_line = response_line(big);
  EXPECT_TRUE(big_line.is_pieces());
  EXPECT_EQ(big_line.str(), write_response(big));
  EXPECT_EQ(big_line.str(), R"({"id":9,"result":)" + large + "}");
  // The direct writer's bytes are the record writer's, bad UTF-8 and escapes included.
  for (const Response& r : {Response{1, json::Value("a\xff\"b\n"), std::nullopt},
                            Response{2, std::nullopt, RpcError{-32000, "no \xc3 here"}},
                            Response{3, json::Value::parse(R"({"k":[1.5,-2,null,{}]})"), std::nullopt}})
    EXPECT_EQ(write_response(r), json::to_text(r));
  EXPECT_EQ(error_frame_line(std::nullopt, kParseError, "parse error: x"),
            R"({"id":null,"error":{"code":-32700,"message":"parse error: x"}})");
  EXPECT_EQ(error_frame_line(9, kInvalidRequest, "invalid request: \"q\"\n"),
            R"({"id":9,"error":{"code":-32600,"message":"invalid request: \"q\"\n"}})");
}

// An event line as a connection's writer puts it together.
std::string event_line(const std::string& prefix, std::uint64_t seq, std::string_view ev) {
  return text::Line(std::make_shared<const std::string>(prefix), share_event(seq, ev)).str();
}

TEST(WireTest, NotificationsCarryTheEventTextVerbatim) {
  const std::string ev = R"({"seq":42,"at_ms":5,"payload":{"type":"turn_started","turn":"t"}})";
  auto prefix = event_line_prefix("s\"1");
  EXPECT_EQ(event_line(prefix, 42, ev),
            R"({"method":"event","params":{"subscription_id":"s\"1","seq":42,"event":)" + ev + "}}");
  EXPECT_EQ(detached_line("a", "lagged"),
            R"({"method":"detached","params":{"subscription_id":"a","reason":"lagged"}})");
  std::vector<std::string_view> evs{ev, ev};
  EXPECT_EQ(replay_line("a", evs, 43), R"({"method":"replay","params":{"subscription_id":"a","events":[)" + ev + "," +
                                           ev + R"(],"high_water_seq":43}})");
  EXPECT_EQ(replay_line("a", {}, 0),
            R"({"method":"replay","params":{"subscription_id":"a","events":[],"high_water_seq":0}})");
  EXPECT_EQ(snapshot_line("a", R"({"meta":{}})", 9),
            R"({"method":"snapshot","params":{"subscription_id":"a","session":{"meta":{}},"event_seq":9}})");
  for (const auto& line : {event_line(prefix, 1, ev), detached_line("x", "session_gone"), replay_line("a", evs, 1)})
    EXPECT_TRUE(json::parse(line).ok()) << line;
}

}  // namespace
}  // namespace qz::wire
