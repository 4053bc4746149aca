// A frame read with its params built only as far as they are read answers exactly as a frame read whole,
// and a huge frame costs less than its own size: one whose method reads no params, and one whose record is
// given what it does not declare.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peak_memory.hpp"
#include "daemon/mcp/mapping.hpp"
#include "daemon/params/parse.hpp"
#include "daemon/rpc/collab/caller.hpp"
#include "daemon/rpc/collab/runtime_tools.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/server/frame_request.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/params/session.hpp"
#include "protocol/review.hpp"

namespace qz::server {
namespace {

std::string described(const FrameRequest& f) {
  if (!f.request) return "answer " + f.answer;
  return "request " + std::to_string(f.request->id) + " " + f.request->method + " " + f.request->params.dump();
}

TEST(FrameRequestShaped, AnswersAsTheWholeReadAndBuildsOnlyParamsSomeoneReads) {
  const std::string deep =
      R"({"id":1,"method":"hello","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    std::string line;
    bool params_dropped;  // read as null because nothing reads them
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"hello","params":[0,0,0]})", true},
      {R"({"id":2,"method":"session.get","params":{"session_id":"s-1"}})", false},
      {R"({"id":3,"method":"no.such","params":{"a":[1,2]}})", true},
      {R"({"id":4,"method":"auth","params":{"token":"t"}})", false},
      {R"({"id":5,"method":"collab.status","params":[1]})", false},
      {R"({"id":6,"method":"ssh.open","params":{"x":1}})", true},
      {R"({"method":"hello","id":7})", true},
      {R"([8,"hello",[1,2]])", true},
      {R"([8,"session.get",{"session_id":"s-1"}])", false},
      {R"([9,"hello",[1,2],4])", false},
      {R"({"id":10,"method":"hello","params":[0,0)", false},
      {R"({"id":11,"method":"hello","params":"\x"})", false},
      {R"({"id":11,"method":"hello","params":"\ud800"})", false},
      {"{\"id\":11,\"method\":\"hello\",\"params\":\"\xff\"}", false},
      {"{\"id\":11,\"method\":\"hello\",\"params\":\"a\nb\"}", false},
      {R"({"id":11,"method":"hello","params":[1e999,-0,01]})", false},
      {R"({"id":12,"method":"hello"} x)", false},
      {R"({"id":13,"params":[0,0]})", false},
      {R"({"id":"x","method":"hello"})", false},
      {R"({"id":14,"id":15,"method":5,"params":[]})", false},
      {R"({"id":16,"id":"x","method":5})", false},
      {R"({"id":17,"method":"hello","method":"hello"})", false},
      {R"({"id":18,"method":"hello","params":{"a":1,"a":2}})", true},
      {"5", false},
      {R"(["x"])", false},
      {"[]", false},
      {deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    const FrameRequest whole = read_frame_request(c.line, 1);
    const FrameRequest shaped = read_frame_request_shaped(c.line, 1, params_shape_by_table);
    const bool dropped =
        whole.request && params_shape_by_table(whole.request->method).kind == json::Shape::Kind::unread;
    EXPECT_EQ(dropped, c.params_dropped);
    if (dropped) {
      ASSERT_TRUE(shaped.request);
      EXPECT_EQ(shaped.request->id, whole.request->id);
      EXPECT_EQ(shaped.request->method, whole.request->method);
      EXPECT_TRUE(shaped.request->params.is_null()) << shaped.request->params.dump();
    } else if (!whole.request || params_shape_by_table(whole.request->method).kind == json::Shape::Kind::whole) {
      EXPECT_EQ(described(shaped), described(whole));
    } else {
      // Built for the row's record; the test below compares what the row reads of them.
      ASSERT_TRUE(shaped.request);
      EXPECT_EQ(shaped.request->id, whole.request->id);
      EXPECT_EQ(shaped.request->method, whole.request->method);
    }
    // A dispatch that may read anything gets every frame as it is read whole.
    EXPECT_EQ(described(read_frame_request_shaped(c.line, 1, params_read_whole)), described(whole));
  }
}

// The peak memory a read of `line` adds; -1 when it could not be measured.
long added_peak_kib(const std::string& line, ParamsShape shapes) {
  return ::qz::testing::added_peak_kib([&] { return read_frame_request_shaped(line, 1, shapes).request.has_value(); });
}

TEST(FrameRequestShaped, AHugeFrameWhoseParamsNobodyReadsCostsLessThanItsOwnSize) {
  // 8 MiB of one-digit elements: a tree of them is many times the text.
  std::string line = R"({"id":1,"method":"hello","params":[)";
  const std::size_t size = std::size_t{8} << 20;
  line.reserve(size + 8);
  while (line.size() < size) line += "0,";
  line += "0]}";
  const long frame_kib = static_cast<long>(line.size() / 1024);
  const long shaped = added_peak_kib(line, params_shape_by_table);
  ASSERT_GE(shaped, 0);
  EXPECT_LT(shaped, frame_kib / 4) << "frame " << frame_kib << " KiB";
  // The same frame read whole builds the tree (what the bound is about).
  const long whole = added_peak_kib(line, params_read_whole);
  ASSERT_GE(whole, 0);
  EXPECT_GT(whole, 2 * frame_kib) << "frame " << frame_kib << " KiB";
}

// How a row of the method table reads a request's params: its refusal, or the record it reads. A bound row
// reads them with params::parse into its record (checked against the row's shape), a row the connection
// serves with its own reader.
using Reading = std::string (*)(const json::Value& params);

template <class P>
std::string read_into(const json::Value& params) {
  auto r = params::parse<P>(params);
  return r.ok() ? "record " + json::to_text(*r) : "refused " + r.error().message();
}

struct Row {
  std::string method;
  Reading reading;
  const json::Shape* shape;
};

template <class P>
Row row(std::string method) {
  return Row{std::move(method), &read_into<P>, json::shape_of<P>()};
}

// A collaboration row also looks at the caller's keys (the runtime rewrite, a peer's scope) and refuses the
// array form before its record reads anything.
template <class P>
std::string read_as_collab(const json::Value& params) {
  std::string out = params.is_object() ? "object" : params.is_array() ? "array" : params.dump();
  if (params.is_object())
    for (const char* key : {"runtime", "token", "session_id", "via"})
      if (auto it = params.find(key); it != params.end()) out += std::string(" ") + key + "=" + it->dump();
  if constexpr (!std::is_same_v<P, rpc::NoParams>)
    if (!params.is_array()) out += " " + read_into<P>(params);
  return out;
}

template <class P>
Row collab_row(std::string method) {
  return Row{std::move(method), &read_as_collab<P>, rpc::params_shape_of<P, rpc::collab::Caller>()};
}

// `collab.call` reads its record, then maps the call's arguments to another method's params, which that
// method's row reads (each value read as its own row reads it: through a tree source).
std::string read_as_call(const json::Value& params) {
  std::string out = read_as_collab<rpc::NoParams>(params);
  if (!params.is_object()) return out;
  auto call = json::from_tree<protocol::params::CollabCallParams>(params);
  if (!call.ok()) return out + " refused " + call.error().message();
  if (!call->arguments.is_object()) return out + " arguments not an object";
  auto mapped = mcp::rpc_for(call->tool, std::move(call->arguments), 2, std::nullopt, std::string("r"));
  if (auto* refused = std::get_if<mcp::Refusal>(&mapped)) return out + " refused " + refused->message;
  const auto& rpc = std::get<mcp::Rpc>(mapped);
  out += " " + rpc.method;
  for (const auto& [key, value] : rpc.params.items()) {
    auto read = json::from_tree<json::Value>(value);
    out += " " + key + "=" + (read.ok() ? read->dump() : "refused " + read.error().message());
  }
  return out;
}

std::string reading_of(const std::vector<Row>& rows, const wire::Request& request) {
  const rpc::Method* m = rpc::find_method(request.method);
  if (m == nullptr) return "no row";
  if (m->by_connection()) {
    auto refused = m->read_as_sent(request.params);
    return refused ? "refused " + refused->message : "read";
  }
  for (const auto& r : rows)
    if (r.method == request.method) {
      EXPECT_EQ(m->params_shape, r.shape) << request.method << " binds another record";
      return r.reading(request.params);
    }
  ADD_FAILURE() << "no reader for " << request.method;
  return {};
}

TEST(FrameRequestShaped, FramesOfMethodsThatReadRecordsAnswerAsTheWholeRead) {
  namespace pp = protocol::params;
  const std::vector<Row> rows = {
      row<pp::SessionSetTitleParams>("session.set_title"),
      row<pp::SessionCreateParams>("session.create"),
      row<pp::SessionAttachParams>("session.attach"),
      row<pp::SessionPromptParams>("session.prompt"),
      row<protocol::review::ReviewCommentAddParams>("review.comment_add"),
      collab_row<pp::CollabSendParams>("collab.send"),
      collab_row<rpc::NoParams>("collab.status"),
      Row{"collab.call", &read_as_call, &rpc::collab::kCallShape},
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  auto frame = [](const std::string& method, const std::string& params) {
    return R"({"id":7,"method":")" + method + R"(","params":)" + params + "}";
  };
  const std::vector<std::string> lines = {
      // Valid, and given keys the record does not declare.
      frame("session.set_title", R"({"session_id":"s","title":"t"})"),
      frame("session.set_title", R"({"session_id":"s","junk":[0,0,{"a":[1]}],"title":"t"})"),
      frame("session.set_title", R"({"junk":1,"other":[2],"session_id":"s","title":"t"})"),
      R"({"params":{"session_id":"s","title":"t","junk":[0]},"id":8,"method":"session.set_title"})",
      // Wrong types, before and after such keys.
      frame("session.set_title", R"({"session_id":5,"junk":[0]})"),
      frame("session.set_title", R"({"junk":[0],"session_id":5})"),
      frame("session.set_title", R"({"session_id":"s","title":[0,0,0]})"),
      frame("session.set_title", R"({"session_id":"s","title":{"a":[0]}})"),
      frame("session.set_title", R"({"session_id":"s"})"),
      frame("session.set_title", "5"),
      frame("session.set_title", "null"),
      frame("session.set_title", "[]"),
      // Keys given twice: the first place, the last value.
      frame("session.set_title", R"({"title":[1],"session_id":"s","title":"b"})"),
      frame("session.set_title", R"({"title":"a","session_id":"s","title":[1]})"),
      frame("session.set_title", R"({"junk":1,"session_id":"s","junk":[2],"title":"t"})"),
      // The array form, with elements past the fields.
      frame("session.set_title", R"(["s","t"])"),
      frame("session.set_title", R"(["s","t",0,0,[1],{"a":2}])"),
      frame("session.set_title", R"([5,"t",0,0])"),
      frame("session.set_title", R"(["s"])"),
      R"([7,"session.set_title",["s","t",0,0]])",
      // Records inside records, numbers, enumerations, lists of tagged records.
      frame("session.create", R"({"workspace_path":"/w","worktree":{"branch":"b","junk":[0]}})"),
      frame("session.create", R"({"workspace_path":"/w","worktree":["b",null,0,0]})"),
      frame("session.create", R"({"workspace_path":"/w","worktree":"b"})"),
      frame("session.create", R"({"workspace_path":"/w","issue":{"provider":"nope","key":"k","url":"u","title":"t"}})"),
      frame("session.create", R"({"workspace_path":"/w","issue":{"provider":{"github":[0]},"key":"k"}})"),
      frame("session.create", R"({"workspace_path":"/w","title":"t","model":null,"worktree":{"branch":"b"}})"),
      frame("session.attach", R"({"subscription_id":"u","session_id":"s","since_seq":[1]})"),
      frame("session.attach", R"({"subscription_id":"u","session_id":"s","tail_items":-1})"),
      frame("session.attach", R"({"subscription_id":"u","session_id":"s","tail_items":4294967296})"),
      frame("session.attach", R"({"subscription_id":"u","session_id":"s","since_seq":1.5})"),
      frame("session.prompt", R"({"session_id":"s","content":[{"type":"text","text":"hi","junk":[0]}]})"),
      frame("session.prompt", R"({"session_id":"s","content":[{"type":"nope"}],"junk":[0]})"),
      frame("session.prompt", R"({"session_id":"s","content":{"type":"text"}})"),
      frame("session.prompt",
            R"({"session_id":"s","content":[{"type":"text","text":"a","text":"b"},{"text":"c","type":"text"}]})"),
      frame("session.prompt", R"({"session_id":"s","content":[{"type":"text","type":"text","text":"a"}]})"),
      frame("session.prompt", R"({"session_id":"s","content":[["text","a"],["text","a",0],["text"]]})"),
      frame("session.prompt", R"({"session_id":"s","content":[{"type":"text","text":"a"},0,{"type":"nope"}]})"),
      frame(
          "session.prompt",
          R"({"session_id":"s","content":[{"type":"issue_reference","provider":{"github":null},"key":"k","url":"u","title":"t","text":"x"}]})"),
      frame("session.prompt",
            R"({"session_id":"s","content":[{"type":"issue_reference","provider":{"github":null,"x":1},"key":"k"}]})"),
      frame("session.prompt",
            R"({"session_id":"s","content":[{"type":"text","text":"a"}],"content":[{"type":"text","text":"b"}]})"),
      frame("review.comment_add", R"({"session_id":"s","checkout":"c","line_start":[1],"body":"b"})"),
      frame("review.comment_add", R"({"session_id":"s","checkout":"c","side":"nope","body":"b","junk":{}})"),
      // Collaboration rows, whose callers read keys besides the record.
      frame("collab.send",
            R"({"to":"parent","text":"t","runtime":{"secret":"x","session":"y","more":[0]},"junk":[0]})"),
      frame("collab.send", R"({"junk":[0],"via":{"machine":"m","handle":"m/c","extra":[1]},"to":"p","text":"t"})"),
      frame("collab.send", R"({"token":"t","to":"p","text":"t","hops":[1]})"),
      frame("collab.send", R"(["t",null,null,"p","x",0,0,0])"),
      frame("collab.status", R"({"junk":[0],"token":"t","runtime":[1],"via":{"handle":"m/c"}})"),
      frame("collab.status", R"([0,{"runtime":1}])"),
      frame("collab.status", "7"),
      frame("collab.call", R"({"token":"t","tool":"send","arguments":{"to":"p","text":"x","junk":[0,{"a":1}]}})"),
      frame("collab.call", R"({"token":"t","tool":"send","arguments":{"to":[0,0],"text":{"a":1,"a":2}}})"),
      frame("collab.call",
            R"({"token":"t","tool":"wait","arguments":{"watch":["a","b"],"watch":["c"],"timeout_s":[1]}})"),
      frame("collab.call",
            R"({"token":"t","tool":"dispatch","arguments":{"agent":"a","prompt":"p","folder":"/f","junk":{}}})"),
      frame("collab.call", R"({"token":"t","tool":"send","arguments":[0,0]})"),
      frame("collab.call", R"({"token":"t","tool":"send","arguments":"x"})"),
      frame("collab.call", R"({"token":"t","tool":"send"})"),
      frame("collab.call", R"({"token":"t","tool":"send","arguments":{},"junk":[0]})"),
      frame("collab.call", R"({"runtime":{"secret":"s","session":"x"},"tool":"send","arguments":{"to":"p"}})"),
      frame("collab.call", R"({"tool":"nope","token":5,"arguments":{"to":"p"}})"),
      frame("collab.call", R"(["t","send",{"to":"p"}])"),
      // A row the connection serves reads its own record.
      frame("pty.open", R"({"cols":80,"rows":24,"junk":[0,0]})"),
      frame("pty.open", R"([80,24,"/",0,0])"),
      frame("pty.open", R"({"cols":[80],"rows":24})"),
      // Bad JSON and nesting inside keys that are not built.
      frame("session.set_title", R"({"session_id":"s","junk":[0,0})"),
      frame("session.set_title", R"({"session_id":"s","junk":"\x"})"),
      frame("session.set_title", R"({"session_id":"s","junk":[01]})"),
      frame("session.set_title", "{\"session_id\":\"s\",\"junk\":\"\xff\"}"),
      frame("session.set_title", R"({"session_id":"s","junk":)" + deep + "}"),
      frame("session.set_title", R"({"session_id":"s","junk":)" + too_deep + "}"),
      frame("session.set_title", R"({"session_id":"s","title":)" + deep + "}"),
      frame("session.set_title", R"({"session_id":"s","title":"t"} x)"),
      R"({"id":9,"method":"session.set_title","params":{"session_id":"s","junk":[0]},"id":"x"})",
      R"({"id":9,"method":"session.set_title","params":{"junk":[0]},"method":5})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    const FrameRequest whole = read_frame_request(line, 1);
    const FrameRequest shaped = read_frame_request_shaped(line, 1, params_shape_by_table);
    ASSERT_EQ(shaped.request.has_value(), whole.request.has_value()) << shaped.answer << " / " << whole.answer;
    if (!whole.request) {
      EXPECT_EQ(shaped.answer, whole.answer);
      continue;
    }
    EXPECT_EQ(shaped.request->id, whole.request->id);
    EXPECT_EQ(shaped.request->method, whole.request->method);
    EXPECT_EQ(reading_of(rows, *shaped.request), reading_of(rows, *whole.request));
  }
}

// 8 MiB of one-digit elements where a params record does not read them.
TEST(FrameRequestShaped, AHugeFrameWhoseRecordDoesNotReadMostOfItCostsLessThanItsOwnSize) {
  const std::size_t size = std::size_t{8} << 20;
  auto zeros_in = [size](const std::string& head, const std::string& tail) {
    std::string line = head;
    line.reserve(size + tail.size() + 2);
    while (line.size() < size) line += "0,";
    return line + "0" + tail;
  };
  const std::vector<std::string> lines = {
      // A key the record does not declare.
      zeros_in(R"({"id":1,"method":"session.set_title","params":{"session_id":"s","title":"t","junk":[)", "]}}"),
      // A field that takes a string, given an array.
      zeros_in(R"({"id":1,"method":"session.set_title","params":{"session_id":"s","title":[)", "]}}"),
      // The array form, with elements past the fields.
      zeros_in(R"({"id":1,"method":"session.set_title","params":["s","t",)", "]}"),
      // Inside a record inside the record.
      zeros_in(R"({"id":1,"method":"session.create","params":{"workspace_path":"/w","worktree":{"branch":"b","junk":[)",
               "]}}}"),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 100));
    const long frame_kib = static_cast<long>(line.size() / 1024);
    const long shaped = added_peak_kib(line, params_shape_by_table);
    ASSERT_GE(shaped, 0);
    EXPECT_LT(shaped, frame_kib / 4) << "frame " << frame_kib << " KiB";
  }
  // And each answers as it does read whole.
  const std::vector<Row> rows = {row<protocol::params::SessionSetTitleParams>("session.set_title"),
                                 row<protocol::params::SessionCreateParams>("session.create")};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 100));
    const FrameRequest whole = read_frame_request(line, 1);
    const FrameRequest shaped = read_frame_request_shaped(line, 1, params_shape_by_table);
    ASSERT_TRUE(whole.request && shaped.request);
    EXPECT_EQ(reading_of(rows, *shaped.request), reading_of(rows, *whole.request));
  }
}

// 8 MiB frames whose params a method reads whole (content blocks, any JSON, a tool's arguments): the read
// keeps such values as text, not as a tree many times their size.
TEST(FrameRequestShaped, AHugeValueAMethodReadsWholeCostsAboutItsOwnSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's red zones, shadow memory and quarantine of freed blocks count in the peak";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory, several times what the work touches, counts in the peak";
#endif
  const std::size_t size = std::size_t{8} << 20;
  auto filled = [size](std::string line, const std::string& fill, const std::string& tail) {
    line.reserve(size + fill.size() + tail.size());
    while (line.size() < size) line += fill;
    return line + tail;
  };
  const std::vector<std::string> lines = {
      // Content blocks that do not read: the refusal comes at the first.
      filled(R"({"id":1,"method":"session.prompt","params":{"session_id":"s","content":[)", "0,", "0]}}"),
      filled(R"({"id":1,"method":"session.prompt","params":{"session_id":"s","content":[)", "[],", "[]]}}"),
      // A tool's arguments: a key no tool reads, and one read whole.
      filled(R"({"id":1,"method":"collab.call","params":{"token":"t","tool":"send","arguments":{"to":"p","junk":[)",
             "0,", R"(0],"text":"x"}}})"),
      filled(R"({"id":1,"method":"collab.call","params":{"token":"t","tool":"send","arguments":{"text":"x","to":[)",
             "0,", "0]}}}"),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 100));
    const long frame_kib = static_cast<long>(line.size() / 1024);
    const long shaped = ::qz::testing::added_peak_kib([&] {
      FrameRequest read = read_frame_request_shaped(line, 1, params_shape_by_table);
      if (!read.request) return false;
      // The row's reader then reads its record (or refuses it) from that tree.
      if (read.request->method == "session.prompt")
        return !params::parse<protocol::params::SessionPromptParams>(read.request->params).ok();
      auto call = json::from_tree<protocol::params::CollabCallParams>(read.request->params);
      if (!call.ok()) return false;
      auto mapped = mcp::rpc_for(call->tool, std::move(call->arguments), 2, std::nullopt, std::string("r"));
      auto* rpc = std::get_if<mcp::Rpc>(&mapped);
      return rpc != nullptr && params::parse<protocol::params::CollabSendParams>(rpc->params).ok() ==
                                   (line.find(R"("to":[)") == std::string::npos);
    });
    ASSERT_GE(shaped, 0);
    EXPECT_LT(shaped, frame_kib + frame_kib / 2) << "frame " << frame_kib << " KiB";
  }
  // Valid content blocks: the text and the blocks read from it, not their tree besides.
  const std::string blocks = filled(R"({"id":1,"method":"session.prompt","params":{"session_id":"s","content":[)",
                                    R"({"type":"text","text":"some words of a prompt, one block of many"},)",
                                    R"({"type":"text","text":"x"}]}})");
  const long frame_kib = static_cast<long>(blocks.size() / 1024);
  const long tree = ::qz::testing::added_peak_kib([&] {
    FrameRequest read = read_frame_request(blocks, 1);
    return read.request && params::parse<protocol::params::SessionPromptParams>(read.request->params).ok();
  });
  const long shaped = ::qz::testing::added_peak_kib([&] {
    FrameRequest read = read_frame_request_shaped(blocks, 1, params_shape_by_table);
    return read.request && params::parse<protocol::params::SessionPromptParams>(read.request->params).ok();
  });
  ASSERT_GE(shaped, 0);
  ASSERT_GE(tree, 0);
  EXPECT_LT(shaped, tree) << "frame " << frame_kib << " KiB";
  EXPECT_LT(shaped, 8 * frame_kib) << "frame " << frame_kib << " KiB";
}

// A prompt of millions of the smallest valid content blocks: reading the frame and then the request's record
// from it stays within a small factor of the frame, not a block many times the size of its text.
TEST(FrameRequestShaped, AHugePromptOfTinyBlocksReadsIntoARecordAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's red zones, shadow memory and quarantine of freed blocks count in the peak";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory, several times what the work touches, counts in the peak";
#endif
  const std::string block = R"({"type":"text","text":""})";
  const std::size_t size = std::size_t{16} << 20;
  std::string line = R"({"id":1,"method":"session.prompt","params":{"session_id":"s","content":[)";
  line.reserve(size + block.size() + 4);
  std::size_t blocks = 0;
  for (; line.size() < size; ++blocks) line += block + ",";
  line += block + "]}}";
  ++blocks;
  const long frame_kib = static_cast<long>(line.size() / 1024);
  const long peak = ::qz::testing::added_peak_kib([&] {
    FrameRequest read = read_frame_request_shaped(line, 1, params_shape_by_table);
    if (!read.request) return false;
    auto record = params::parse<protocol::params::SessionPromptParams>(read.request->params);
    return record.ok() && record->content.size() == blocks &&
           record->content.back() == protocol::items::ContentBlock(protocol::items::TextBlock{""});
  });
  ASSERT_GE(peak, 0);
  EXPECT_LT(peak, 3 * frame_kib) << "frame " << frame_kib << " KiB";
}

}  // namespace
}  // namespace qz::server
