// The workspace methods through a running daemon's socket, and what a restarted daemon lists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "daemon/server/serve_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::TempDir;

// The requests run in order on one connection and build on each other. A second daemon on the same
// data directory must then list what the first one stored.
TEST(WorkspaceServe, WorkspacesAnswerOverTheSocketAndSurviveARestart) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  // Replies are compared as whole strings, so the path must already be free of symbolic links: the
  // daemon answers with the resolved target, even when the temporary directory itself lies behind
  // a link.
  const fs::path app = fs::canonical(tmp.path()) / "app";
  fs::create_directories(app);
  fs::create_directory_symlink(app, tmp / "link");
  const std::string id = "ws:local:" + app.string();
  // Left without its closing brace, so that each expected reply can append the label and, once
  // hidden, `hidden_at`.
  const std::string entry = R"({"id":")" + id + R"(","host_id":"local","path":")" + app.string() + R"(")";

  ServeProcess daemon(dir);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  int fd = connect_unix(dir / "qz.sock");
  ASSERT_GE(fd, 0);
  struct Case {
    std::string request;
    std::string reply;
  };
  // Order matters: the list is empty only before the add, and hiding keeps the label "App" given
  // there. 18446744073709551615 is 2^64-1, above the signed 64-bit maximum of 2^63-1, so it is
  // refused. That message contains `)"`, which would end a plain raw string, hence the `x`
  // delimiter.
  const Case cases[] = {
      {R"({"id":1,"method":"workspace.list"})", R"({"id":1,"result":{"workspaces":[]}})"},
      // A link is registered as its target.
      {R"({"id":2,"method":"workspace.add","params":{"path":")" + (tmp / "link").string() + R"(","label":"App"}})",
       R"({"id":2,"result":{"workspace":)" + entry + R"(,"label":"App"}}})"},
      {R"({"id":3,"method":"workspace.set_hidden","params":{"path":")" + app.string() +
           R"(","hidden":true,"hidden_at":1700000000000}})",
       R"({"id":3,"result":{"workspace":)" + entry + R"(,"label":"App","hidden_at":1700000000000}}})"},
      {R"({"id":4,"method":"workspace.set_hidden","params":{"path":")" + app.string() +
           R"(","hidden":true,"hidden_at":18446744073709551615}})",
       R"x({"id":4,"error":{"code":-32602,"message":"invalid params: hidden_at 18446744073709551615 is out of range (at most 9223372036854775807)"}})x"},
      {R"({"id":5,"method":"workspace.rename","params":{}})",
       R"({"id":5,"error":{"code":-32601,"message":"unknown method: workspace.rename"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_line(fd, c.request), c.reply) << c.request;
  ::close(fd);
  // The first daemon must have exited before the next start, so the later listing can come only
  // from the data directory.
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(), 0) << daemon.err();

  ServeProcess again(dir);
  ASSERT_TRUE(again.wait_listening()) << again.out() << again.err();
  fd = connect_unix(dir / "qz.sock");
  ASSERT_GE(fd, 0);
  // Null `params` are accepted like absent ones. The hidden workspace is still listed, with
  // 1700000000000: the refused request changed nothing.
  EXPECT_EQ(exchange_line(fd, R"({"id":6,"method":"workspace.list","params":null})"),
            R"({"id":6,"result":{"workspaces":[)" + entry + R"(,"label":"App","hidden_at":1700000000000}]}})");
  ::close(fd);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace qz
