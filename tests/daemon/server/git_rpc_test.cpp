// The git methods through a running daemon's socket, against real repositories.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/git/git_fixture.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::testing;

// Starts a real daemon and drives its git methods over one socket connection, comparing replies as
// exact text with what git itself reports. The steps build on each other: refused requests, a
// forge query before any remote exists, a commit of one file, a push to a local bare repository,
// and a commit with nothing to record. Reordering them changes the expected answers.
TEST(GitRpc, CommitPushAndForgeFacts) {
  isolate_git();
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  ServeProcess daemon(root / "data");
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(root / "data" / "qz.sock");
  ASSERT_GE(fd, 0);
  int id = 0;
  // Raises `id` before each request, so the first one carries 1; params are spliced in as raw
  // JSON.
  auto call = [&](const std::string& method, const std::string& params) {
    return exchange_line(
        fd, R"({"id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
  };
  // Reads the `id` that `call` last used, so build the expected reply after the call it belongs
  // to.
  auto answer = [&](const std::string& body) { return R"({"id":)" + std::to_string(id) + "," + body + "}"; };
  // Has no braces, so a case can append more members after it.
  const std::string at = R"("path":")" + repo.string() + R"(")";

  struct Case {
    std::string method, params, error;
  };
  const std::string file = (repo / "a.txt").string();
  const Case refusals[] = {
      {"git.forge", "{}", R"({"code":-32602,"message":"invalid params: missing field `path`"})"},
      {"git.commit", "{" + at + "}", R"({"code":-32602,"message":"invalid params: missing field `message`"})"},
      {"git.commit", "{" + at + R"(,"message":"m","amend":true})",
       R"({"code":-32602,"message":"invalid params: unknown field `amend`, expected one of `path`, `message`, `files`"})"},
      {"git.push", R"({"path":")" + file + R"("})",
       R"({"code":-32602,"message":")" + file + R"( isn't a folder on this machine."})"},
      // A NUL byte would name the repository to the system, and git would commit there.
      {"git.commit", R"({"path":")" + repo.string() + R"(\u0000/no/such","message":"m"})",
       R"({"code":-32602,"message":")" + repo.string() + R"(\u0000/no/such isn't a folder on this machine."})"},
      {"git.pr.create", "{" + at + R"(,"title":"  "})", R"({"code":-32602,"message":"A pull request needs a title."})"},
      {"git.checkout", "{}", R"({"code":-32601,"message":"unknown method: git.checkout"})"},
  };
  for (const auto& c : refusals) {
    // Kept in its own statement because C++ doesn't fix the order in which a call's arguments are
    // evaluated; inside EXPECT_EQ, `answer` could run before `id` goes up.
    std::string got = call(c.method, c.params);
    EXPECT_EQ(got, answer(R"("error":)" + c.error)) << c.method << " " << c.params;
  }

  // A checkout without a remote still tells its branch and base.
  std::string forge = call("git.forge", "{" + at + "}");
  EXPECT_EQ(forge, answer(R"("result":{"kind":"other","cli":"missing","compare_url":null,"repo":null,"branch":"main",)"
                          R"("base":"main","upstream":null,"unpushed":null,"commits":[],"closes":null})"));

  // Leaves one tracked change and one untracked file, so the commit can show that `files` limits
  // what goes in.
  sh(repo, "echo two > a.txt && echo new > b.txt");
  std::string committed = call("git.commit", "{" + at + R"(,"message":"only a","files":["a.txt"]})");
  EXPECT_EQ(committed, answer(R"("result":{"head":")" + sh_trim(repo, "git rev-parse HEAD") + R"(","branch":"main"})"));
  EXPECT_EQ(sh_trim(repo, "git status --porcelain"), "?? b.txt");  // only the listed file went in

  sh(root, "git init -q --bare origin.git");
  sh(repo, "git remote add origin '" + (root / "origin.git").string() + "'");
  std::string pushed = call("git.push", "{" + at + "}");
  EXPECT_EQ(pushed, answer(R"("result":{"remote":"origin","branch":"main","upstream":"origin/main"})"));
  // Asks the bare repository itself, so the push is proved by its stored commit and not just by
  // the reply.
  EXPECT_EQ(sh_trim(root / "origin.git", "git rev-parse main"), sh_trim(repo, "git rev-parse HEAD"));

  // a.txt already matches HEAD here, so there is nothing to commit. The check stops at the error
  // code and leaves the message text open.
  std::string empty = call("git.commit", "{" + at + R"(,"message":"m","files":["a.txt"]})");
  EXPECT_NE(empty.find(R"("error":{"code":-32000,"message":")"), std::string::npos) << empty;
  ::close(fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
