// docs/methods.md lists the methods this build answers: the method table's rows, each known to a running
// daemon.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/server/serve_process.hpp"

namespace qz {
namespace {

std::vector<std::string> documented_methods() {
  std::ifstream doc(std::string(QZ_SOURCE_DIR) + "/docs/methods.md");
  static const std::regex item(R"(^- `([a-z_]+(\.[a-z_]+)*)`.*)");
  std::vector<std::string> out;
  std::smatch m;
  for (std::string line; std::getline(doc, line);) {
    if (std::regex_match(line, m, item)) out.push_back(m[1]);
  }
  return out;
}

TEST(MethodsDoc, ListsExactlyTheMethodTable) {
  auto listed = documented_methods();
  std::set<std::string> doc(listed.begin(), listed.end());
  EXPECT_EQ(doc.size(), listed.size()) << "a method is listed twice";
  std::set<std::string> table;
  for (const auto& m : rpc::methods()) table.insert(std::string(m.name));
  for (const auto& name : table) EXPECT_TRUE(doc.contains(name)) << name << " is missing from docs/methods.md";
  for (const auto& name : doc) EXPECT_TRUE(table.contains(name)) << name << " is not in the method table";
}

TEST(MethodsDoc, EveryListedMethodIsAnswered) {
  auto methods = documented_methods();
  ASSERT_GT(methods.size(), 10u);
  testing::TempDir tmp;
  testing::ServeProcess daemon(tmp / "data");
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  for (const auto& method : methods) {
    // A connection each: a refused net.connect ends its connection.
    int fd = testing::connect_unix(tmp / "data" / "qz.sock");
    ASSERT_GE(fd, 0);
    auto reply = testing::exchange_line(fd, R"({"id":1,"method":")" + method + R"(","params":{}})");
    ::close(fd);
    EXPECT_FALSE(reply.empty()) << method;
    EXPECT_EQ(reply.find("-32601"), std::string::npos) << method << ": " << reply;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
