// Collaboration messages into an OpenCode chat over a running `qz serve`, while the shared server is stopped
// and cannot take the batch's `POST /session/{id}/message`: the batch becomes "delivered" only once the
// server has its user message, and fails when the server dies first.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/temp_dir.hpp"
#include "daemon/collab/serve_delivery.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "opencode_cli/servers.hpp"
#include "opencode_cli/model_stub.hpp"
#include "sys/fs.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace serve_testing;
using testing::connect_unix;
using testing::eventually;
using testing::Peer;
using testing::ServeProcess;
using testing::TempDir;

using testing::opencode_servers_of;
using testing::settled_servers_of;

// Sets up one isolated home folder, a stub model and the environment that ties them to the
// OpenCode server started by the daemon. The test body starts the daemon itself, so a local daemon
// is gone before these members are.
class ServeOpencodeDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and keeps the test body from running, so the empty `env` is
    // never used.
    if (!fs::exists(QZ_OPENCODE_CLI))
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "proj", "data"}) fs::create_directories(tmp / d);
    // The same `tmp / "home"` must be given to settled_servers_of later: it recognises the server
    // by this HOME value in /proc.
    env = testing::opencode_serve_env(tmp / "home", model.opencode_config());
  }

  // Answers an empty string on failure, which the caller has to check: a fatal ASSERT can't be
  // used in a function that returns a value.
  std::string create(Peer& c) {
    auto made =
        c.call("session.create",
               "{\"agent_id\":\"opencode\",\"workspace_path\":" + wire::json_string((tmp / "proj").string()) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump();
    return made.contains("result") ? made["result"]["session"]["id"].get<std::string>() : std::string();
  }

  // Members are destroyed in reverse order, so the folder outlives the stub and `stopped`.
  TempDir tmp;
  ::qz::testing::ModelStub model;
  std::vector<std::string> env;
  StoppedProcess stopped;
};

TEST_F(ServeOpencodeDelivery, ABatchIsDeliveredOnlyOnceTheServerHasItAndFailsWhenTheServerDiesFirst) {
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string sender = create(c);
  const std::string recipient = create(c);
  ASSERT_FALSE(sender.empty() || recipient.empty()) << daemon.err();
  // Scripted before the prompt, so the answer is ready when the turn asks the model.
  model.script({.text = {"ready"}});
  auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(recipient) +
                                               R"(,"content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  // This first turn sets the baseline of 1; the delivered batch's own turn later makes it 2.
  ASSERT_TRUE(eventually([&] { return logged_count(c, recipient, "turn_completed") == 1; })) << daemon.err();
  // On timeout this returns the last listing, so the size check below also catches none or several
  // servers.
  auto servers = settled_servers_of(tmp / "home");
  ASSERT_EQ(servers.size(), 1u);
  const int pid = servers[0];
  const std::string to = collab_handle(c, recipient);
  ASSERT_FALSE(to.empty());

  // The server is stopped before reception is released; in the other order it could take the batch
  // while still running.
  auto release_to_stopped_server = [&](const std::vector<std::string>& ids) {
    ASSERT_TRUE(stopped.stop(pid));
    ASSERT_TRUE(set_reception(c, recipient, false));
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return settled_after_submitting(logged_states(c, recipient, id)).has_value(); }))
          << id;
  };

  // The server runs again: only then is the batch delivered.
  auto first = send_paused_batch(c, sender, to, recipient, "a");
  ASSERT_EQ(first.size(), std::size_t(kBatchMessages));
  release_to_stopped_server(first);
  // With the server stopped, the sender's receipts must still say "submitting", not "delivered".
  for (const auto& id : first) EXPECT_EQ(receipt_of(c, sender, id)["state"], "submitting") << id;
  model.script({.text = {"got them"}});
  ASSERT_TRUE(stopped.signal(SIGCONT));
  ASSERT_TRUE(batch_delivered(c, sender, recipient, first)) << daemon.err();
  ASSERT_TRUE(eventually([&] { return logged_count(c, recipient, "turn_completed") == 2; })) << daemon.err();
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  // The space after the id keeps a longer id with the same beginning from matching.
  EXPECT_NE(turns.back().body.find("[Message " + first[0] + " "), std::string::npos);

  // The server dies before it took the next batch: the batch fails, it was never delivered.
  auto second = send_paused_batch(c, sender, to, recipient, "b");
  ASSERT_EQ(second.size(), std::size_t(kBatchMessages));
  release_to_stopped_server(second);
  // SIGKILL ends a stopped process without resuming it, so the server can't take the batch on its
  // way out.
  ASSERT_TRUE(stopped.signal(SIGKILL));
  EXPECT_TRUE(batch_failed(c, sender, recipient, second,
                           "the agent didn't accept it: opencode: the server never took the message"))
      << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
