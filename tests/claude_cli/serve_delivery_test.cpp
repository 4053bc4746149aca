// Collaboration messages into a Claude Code chat over a running `qz serve` (offline: its turns fail for want of
// a sign-in, which delivery does not care about), while the CLI has stopped reading and the batch's user
// message is larger than its input pipe: the batch becomes "delivered" only once the whole message is in the
// CLI's input, and fails when the CLI dies first.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "claude_cli/serve_peer.hpp"
#include "common/temp_dir.hpp"
#include "daemon/collab/serve_delivery.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace serve_testing;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;

class ServeClaudeDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "proj", "data"}) fs::create_directories(tmp / d);
    const char* path = std::getenv("PATH");
    env = {"PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(), "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  }

  std::string create(Peer& c, const ServeProcess& daemon) {
    auto made =
        c.call("session.create",
               "{\"agent_id\":\"claude\",\"workspace_path\":" + wire::json_string((tmp / "proj").string()) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    if (!made.contains("result")) return {};
    return made["result"]["session"]["id"];
  }

  TempDir tmp;
  std::vector<std::string> env;
  StoppedProcess stopped;
};

TEST_F(ServeClaudeDelivery, ABatchIsDeliveredOnlyOnceTheCliHasItAndFailsWhenTheCliDiesFirst) {
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string sender = create(c, daemon);
  const std::string recipient = create(c, daemon);
  ASSERT_FALSE(sender.empty() || recipient.empty());
  // One turn to its end (failed offline), so the recipient's CLI runs and the chat is idle.
  auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(recipient) +
                                               R"(,"content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  ASSERT_TRUE(eventually([&] { return logged_count(c, recipient, "turn_failed") == 1; })) << daemon.err();
  auto children = cli_children(recipient.substr(2));
  ASSERT_EQ(children.size(), 1u) << daemon.err();
  const int pid = children[0].first;
  const std::string to = collab_handle(c, recipient);
  ASSERT_FALSE(to.empty());

  auto release_to_stopped_cli = [&](const std::vector<std::string>& ids) {
    ASSERT_TRUE(stopped.stop(pid));
    ASSERT_TRUE(set_reception(c, recipient, false));
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return settled_after_submitting(logged_states(c, recipient, id)).has_value(); }))
          << id;
  };

  // The CLI reads again: only then is the batch delivered.
  auto first = send_paused_batch(c, sender, to, recipient, "a");
  ASSERT_EQ(first.size(), std::size_t(kBatchMessages));
  release_to_stopped_cli(first);
  for (const auto& id : first) EXPECT_EQ(receipt_of(c, sender, id)["state"], "submitting") << id;
  ASSERT_TRUE(stopped.signal(SIGCONT));
  ASSERT_TRUE(batch_delivered(c, sender, recipient, first)) << daemon.err();
  ASSERT_TRUE(eventually([&] { return logged_count(c, recipient, "turn_failed") == 2; })) << daemon.err();

  // The CLI dies before it read the next batch: the batch fails, it was never delivered.
  auto second = send_paused_batch(c, sender, to, recipient, "b");
  ASSERT_EQ(second.size(), std::size_t(kBatchMessages));
  release_to_stopped_cli(second);
  ASSERT_TRUE(stopped.signal(SIGKILL));
  EXPECT_TRUE(batch_failed(c, sender, recipient, second,
                           "the agent didn't accept it: claude: the message never reached Claude Code"))
      << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
