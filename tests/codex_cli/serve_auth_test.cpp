// Codex's sign-in as a `qz serve` client manages it, against the real `codex app-server` and the stand-in
// model service: signed out, then an API key pasted into Codex's own auth.json that the next chat's turn runs
// on (the service sees it as the bearer), and never on a command line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_cli/model_service.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/harness_signin.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/serve_turn.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using Svc = testing::codex::ModelService;

TEST(ServeCodexAuth, APastedKeyIsWhatTheNextChatRunsOnAndNeverOnACommandLine) {
  if (!fs::exists(QZ_CODEX_CLI))
    GTEST_SKIP() << "the Codex CLI is not installed at " << QZ_CODEX_CLI << " (scripts/setup.sh installs it)";
  // Signed out: no key of the test's own environment reaches the daemon.
  testing::ScopedEnv no_codex_key("CODEX_API_KEY", nullptr);
  testing::ScopedEnv no_openai_key("OPENAI_API_KEY", nullptr);
  TempDir tmp;
  Svc service;
  for (const char* d : {"home/.local/bin", "proj", "data"}) fs::create_directories(tmp / d);
  std::system(("git -C " + (tmp / "proj").string() + " init -q").c_str());
  // Where an installer puts it: detection finds it there whatever the login shell's PATH.
  fs::create_symlink(QZ_CODEX_CLI, tmp / "home/.local/bin/codex");
  const fs::path codex_home = tmp / "home/.codex";
  service.configure(codex_home);
  {
    // The stand-in provider takes Codex's own sign-in: the key of its auth.json as the bearer.
    std::string config = testing::read_file(codex_home / "config.toml");
    const std::string off = "requires_openai_auth = false";
    config.replace(config.find(off), off.size(), "requires_openai_auth = true");
    std::ofstream(codex_home / "config.toml") << config;
  }
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      "PATH=" + fs::path(QZ_CODEX_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
      "HOME=" + (tmp / "home").string(), "CODEX_HOME=" + codex_home.string(), "QZ_IDLE_REAP_SECS=0"};
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(tmp / "data/qz.sock"));

  auto before = server::testing::harness_status_of(c, "codex");
  ASSERT_TRUE(before.is_object()) << daemon.err();
  EXPECT_EQ(before["installed"], true) << before.dump();
  EXPECT_EQ(before["auth"], "no") << before.dump();

  const std::string secret = "sk-codex-pasted-4c1d";
  server::testing::paste_key(c, "codex", "openai_api_key", secret);
  EXPECT_EQ(qz::testing::file_mode(codex_home / "auth.json"), 0600u);

  service.then(Svc::text("on the pasted key"));
  auto turn = server::testing::answered_turn(c, daemon, "codex", tmp / "proj");
  ASSERT_FALSE(turn.notes.empty());
  auto turns = service.turns();
  ASSERT_FALSE(turns.empty());
  for (const auto& t : turns) EXPECT_EQ(t.header("authorization"), "Bearer " + secret);
  EXPECT_EQ(testing::command_lines_holding(secret), std::vector<std::string>{});
  EXPECT_EQ(daemon.err().find(secret), std::string::npos);
}

}  // namespace
}  // namespace qz
