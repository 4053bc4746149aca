// OpenCode's sign-in as a `qz serve` client manages it, against the real OpenCode and the stand-in model
// service: signed out, then a provider key pasted into OpenCode's own auth.json that the next chat's turn
// runs on (the configuration points that provider at the stand-in and names no key of its own, so OpenCode
// takes the pasted one), and never on a command line.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/harness_signin.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/serve_turn.hpp"
#include "opencode_cli/model_stub.hpp"
#include "opencode_cli/servers.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;

TEST(ServeOpencodeAuth, APastedKeyIsWhatTheNextChatRunsOnAndNeverOnACommandLine) {
  if (!fs::exists(QZ_OPENCODE_CLI))
    GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
  // Signed out: no key of the test's own environment reaches the daemon.
  testing::ScopedEnv no_key("OPENROUTER_API_KEY", nullptr);
  TempDir tmp;
  ::qz::testing::ModelStub model;
  for (const char* d : {"home/.opencode/bin", "proj", "data"}) fs::create_directories(tmp / d);
  // Where OpenCode's own installer puts it: detection finds it there whatever the login shell's PATH.
  fs::create_symlink(QZ_OPENCODE_CLI, tmp / "home/.opencode/bin/opencode");
  // OpenRouter's entry, served by the stand-in: its key can only come from auth.json.
  const std::string config =
      R"({"provider":{"openrouter":{"npm":"@ai-sdk/openai-compatible","name":"Stub","options":{"baseURL":")" +
      model.base_url() +
      R"("},"models":{"m1":{"name":"M1","tool_call":true}}}},)"
      R"("model":"openrouter/m1","autoupdate":false,"share":"disabled"})";
  auto env = testing::opencode_serve_env(tmp / "home", config);
  env.push_back("QZ_IDLE_REAP_SECS=0");
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(tmp / "data/qz.sock"));

  auto before = server::testing::harness_status_of(c, "opencode");
  ASSERT_TRUE(before.is_object()) << daemon.err();
  EXPECT_EQ(before["installed"], true) << before.dump();
  EXPECT_NE(before["auth"], "yes") << before.dump();

  const std::string secret = "or-pasted-5e2b";
  server::testing::paste_key(c, "opencode", "openrouter_api_key", secret);
  const fs::path auth = tmp / "home/.local/share/opencode/auth.json";
  EXPECT_EQ(qz::testing::file_mode(auth), 0600u);

  model.script(::qz::testing::ModelReply{{"on the pasted key"}});
  auto turn = server::testing::answered_turn(c, daemon, "opencode", tmp / "proj");
  ASSERT_FALSE(turn.notes.empty());
  EXPECT_NE(turn.shown.find("on the pasted key"), std::string::npos) << turn.shown;
  auto requests = model.http().requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer " + secret);
  EXPECT_EQ(testing::command_lines_holding(secret), std::vector<std::string>{});
  EXPECT_EQ(daemon.err().find(secret), std::string::npos);
  // A stopping daemon ends its OpenCode servers; a killed one would leave them to the next daemon's reaper.
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(testing::eventually([&] {
    return testing::environments_holding("HOME=" + (tmp / "home").string()).empty();
  })) << daemon.err();
}

}  // namespace
}  // namespace qz
