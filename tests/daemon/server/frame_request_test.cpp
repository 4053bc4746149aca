// A frame read with its params built only when they are read answers exactly as a frame read whole, and a
// huge frame whose method reads no params costs about its own size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peak_memory.hpp"
#include "daemon/server/frame_request.hpp"

namespace qz::server {
namespace {

std::string described(const FrameRequest& f) {
  if (!f.request) return "answer " + f.answer;
  return "request " + std::to_string(f.request->id) + " " + f.request->method + " " + f.request->params.dump();
}

TEST(FrameRequestUnbuilt, AnswersAsTheWholeReadAndBuildsOnlyParamsSomeoneReads) {
  const std::string deep = R"({"id":1,"method":"hello","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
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
    const FrameRequest unbuilt = read_frame_request_unbuilt(c.line, 1, params_read_by_table);
    const bool dropped = whole.request && !params_read_by_table(whole.request->method);
    EXPECT_EQ(dropped, c.params_dropped);
    if (dropped) {
      ASSERT_TRUE(unbuilt.request);
      EXPECT_EQ(unbuilt.request->id, whole.request->id);
      EXPECT_EQ(unbuilt.request->method, whole.request->method);
      EXPECT_TRUE(unbuilt.request->params.is_null()) << unbuilt.request->params.dump();
    } else {
      EXPECT_EQ(described(unbuilt), described(whole));
    }
    // A dispatch that may read anything gets every frame as it is read whole.
    EXPECT_EQ(described(read_frame_request_unbuilt(c.line, 1, params_always_read)), described(whole));
  }
}

// The peak memory a read of `line` adds; -1 when it could not be measured.
long added_peak_kib(const std::string& line, ParamsRead reads) {
  return ::qz::testing::added_peak_kib([&] { return read_frame_request_unbuilt(line, 1, reads).request.has_value(); });
}

TEST(FrameRequestUnbuilt, AHugeFrameWhoseParamsNobodyReadsCostsLessThanItsOwnSize) {
  // 8 MiB of one-digit elements: a tree of them is many times the text.
  std::string line = R"({"id":1,"method":"hello","params":[)";
  const std::size_t size = std::size_t{8} << 20;
  line.reserve(size + 8);
  while (line.size() < size) line += "0,";
  line += "0]}";
  const long frame_kib = static_cast<long>(line.size() / 1024);
  const long unbuilt = added_peak_kib(line, params_read_by_table);
  ASSERT_GE(unbuilt, 0);
  EXPECT_LT(unbuilt, frame_kib / 4) << "frame " << frame_kib << " KiB";
  // The same frame read whole builds the tree (what the bound is about).
  const long whole = added_peak_kib(line, params_always_read);
  ASSERT_GE(whole, 0);
  EXPECT_GT(whole, 2 * frame_kib) << "frame " << frame_kib << " KiB";
}

}  // namespace
}  // namespace qz::server
