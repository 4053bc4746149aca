// The link's readers of the looser answers linked daemons give, old ones included: the contract of a
// `collab.status` answer and the rows of a `collab.agents` answer; and the empty parameters of a method
// that reads none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/collab/peers/codec.hpp"

namespace qz::collab::peers {
namespace {

using json::Value;

const std::string kRow =
    R"({"agent_id":"codex","display_name":"Codex","installed":true,"authed":true,"collab":true,"machine":"m-2","machine_name":"box","local":true})";

TEST(PeerCodec, TheContractOfAStatusAnswerIsOneUnlessANonNegativeInteger) {
  struct Case {
    std::string answer;
    std::uint32_t contract;
  };
  const std::vector<Case> cases = {
      {R"({"machine":"m-2","machine_name":"box","enabled":true,"contract":2})", 2},
      {R"({"machine":"m-2","machine_name":"box","enabled":true})", 1},  // a daemon from before contracts
      {R"({"contract":0})", 0},
      {R"({"contract":7})", 7},
      {R"({"contract":-3})", 1},
      {R"({"contract":"2"})", 1},
      {R"({"contract":2.0})", 1},
      {R"({"contract":null})", 1},
      {R"({"contract":9999999999})", UINT32_MAX},
      {R"({"contract":18446744073709551615})", UINT32_MAX},
      {R"([2])", 1},
      {R"(null)", 1},
      {R"("contract")", 1},
  };
  for (const auto& c : cases) {
    auto read = decode<PeerContract>(Value::parse(c.answer));
    ASSERT_TRUE(read.ok()) << c.answer;
    EXPECT_EQ(read->number, c.contract) << c.answer;
  }
}

TEST(PeerCodec, TheRowsOfAnAgentsAnswerAreItsAgentsAloneWithTheComplaintShownToUsers) {
  struct Case {
    std::string answer;
    std::size_t rows;
    std::string complaint;  // empty: it reads
  };
  const std::vector<Case> cases = {
      {R"({"agents":[)" + kRow + "]}", 1, ""},
      {R"({"agents":[)" + kRow + "," + kRow + R"(],"unreachable":[]})", 2, ""},
      // Only the rows are read: what the machine says of its own links is not.
      {R"({"agents":[)" + kRow + R"(],"unreachable":"not a list"})", 1, ""},
      {R"({"agents":[]})", 0, ""},
      {R"([])", 0, "the answer isn't an object"},
      {R"(null)", 0, "the answer isn't an object"},
      {R"({})", 0, "missing field `agents`"},
      {R"({"agents":null})", 0, "missing field `agents`"},
      {R"({"agents":{"codex":{}}})", 0, "missing field `agents`"},
      {R"({"agents":[{"agent_id":"codex"}]})", 0, "missing field `display_name`"},
  };
  for (const auto& c : cases) {
    auto read = decode<AgentRows>(Value::parse(c.answer));
    if (!c.complaint.empty()) {
      ASSERT_FALSE(read.ok()) << c.answer;
      EXPECT_EQ(read.error().message(), c.complaint) << c.answer;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.answer << ": " << read.error().message();
    ASSERT_EQ(read->agents.size(), c.rows) << c.answer;
    if (c.rows > 0) {
      EXPECT_EQ(read->agents[0].agent_id, "codex");
      EXPECT_EQ(read->agents[0].machine_name, "box");
    }
  }
}

TEST(PeerCodec, AnUnreadAnswerIsAnyAnswerAndNoParamsAreAnEmptyObject) {
  for (const char* answer : {"null", "{}", "[1,2]", R"("ok")", R"({"receipt":5})"})
    EXPECT_TRUE(decode<Unread>(Value::parse(answer)).ok()) << answer;
  EXPECT_EQ(json::dump(json::to_tree(NoParams{})), "{}");
}

}  // namespace
}  // namespace qz::collab::peers
