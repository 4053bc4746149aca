// Background tasks over a running `qz serve`'s socket, their chats played by the real Claude Code CLI
// against the stand-in model service: a task prepared on its own branch and worktree runs through a tool
// approval (answered by the chat's automatic approvals) to review with its chat readable; a task whose
// setup fails, is retried with a new generation and cancelled; a daemon killed just after git made a task's
// worktree, whose retry takes that worktree up; and daemons killed with SIGKILL at random points of tasks'
// lives, after which every task is still there once, in a legal state, interrupted ones failed as retryable
// and queued ones resumed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
#include "common/daemon_killing_git.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "sys/command.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using namespace serve_testing;

// Runs a shell script in `dir` and fails the test unless it exits with 0. The ASSERT lines only
// leave this helper, so a caller carries on after a failure; called from SetUp, a fatal failure
// still keeps gtest from running the test body.
void sh(const fs::path& dir, const std::string& script) {
  sys::Command c{"sh", {"-c", script}, dir, {}, false};
  auto r = sys::run_command(c);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << script << r->err;
}

// Each test gets a fresh directory tree, a small git repository and its own model stub, and starts
// its daemons itself. Daemons of one test share `tmp / "data"`, so a later one finds what an
// earlier one stored.
class ServeTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves the body out, so nothing after this has
    // to cope with a missing CLI.
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "proj", "data"}) fs::create_directories(tmp / d);
    const char* path = std::getenv("PATH");
    // The CLI's directory goes first on PATH, ahead of any other `claude`. HOME and the config
    // directory lie under `tmp`, and git reads neither the user's nor the system's configuration,
    // so the author and committer have to be given here for commits to work.
    env = {"PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(),
           "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
           "GIT_CONFIG_GLOBAL=/dev/null",
           "GIT_CONFIG_NOSYSTEM=1",
           "GIT_AUTHOR_NAME=Test",
           "GIT_AUTHOR_EMAIL=test@example.com",
           "GIT_COMMITTER_NAME=Test",
           "GIT_COMMITTER_EMAIL=test@example.com"};
    for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
    // sh() runs git from the test process, not from a daemon, so the GIT_ variables are set here
    // as well. The split is at the first `=`: `GIT_AUTHOR_NAME=Test` becomes the name
    // `GIT_AUTHOR_NAME` and the value `Test`.
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      if (kv.starts_with("GIT_")) ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    proj = fs::canonical(tmp / "proj");
    // create() names `main` as the base, so that branch needs a commit before any task can start
    // from it; `a.txt` later shows that a worktree was really checked out.
    sh(proj, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }

  // On an error answer this records a failure and returns null without ending the test, so callers
  // look for null before they index into the result.
  json::Value result(Peer& c, const std::string& method, const std::string& params) {
    auto r = c.call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params << " " << r.dump();
    return r.contains("result") ? r["result"] : json::Value();
  }
  // `more` is raw JSON put in just before the closing brace, so it has to bring its own leading
  // comma, as in `,"setup_commands":[...]`.
  std::string create(Peer& c, const std::string& more = "") {
    auto made = result(c, "task.create",
                       R"({"agent_id":"claude","workspace_path":)" + wire::json_string(proj.string()) +
                           R"(,"prompt":"write the result","base_ref":"main")" + more + "}");
    return made.is_null() ? "" : made["task"]["id"].get<std::string>();
  }
  json::Value task(Peer& c, const std::string& id) {
    auto t = result(c, "task.get", R"({"task_id":)" + wire::json_string(id) + "}");
    return t.is_null() ? t : t["task"];
  }
  // Polls every 20 ms for up to 120 s. A state the task only passes through can fall between two
  // polls, so wait for states it rests in. Adding "failed" to the set ends the wait early on a
  // broken run, and the caller then checks which state it was.
  bool reaches(Peer& c, const std::string& id, const std::set<std::string>& states) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto t = task(c, id);
      // task.get itself failed, which result() has already recorded; polling on would only repeat
      // that failure until the deadline.
      if (t.is_null()) return false;
      if (states.contains(t["state"].get<std::string>())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared first and so destroyed last: the directory outlives the other members.
  TempDir tmp;
  fs::path proj;
  qz::testing::AnthropicStub model;
  std::vector<std::string> env;
};

TEST_F(ServeTasks, ATaskRunsInItsWorktreeThroughAnApprovalToReview) {
  // Both replies are queued before the daemon starts. The first makes the CLI run a command that
  // writes a file, the second is the text that closes the turn.
  model.push(qz::testing::ModelReply::tool(
      "toolu_1", "Bash",
      json::Value::object({{"command", "echo from-task > result.txt"}, {"description", "write it"}})));
  model.push(qz::testing::ModelReply::text("all written"));
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(tmp / "data" / "qz.sock"));

  const std::string id = create(c, R"(,"setup_commands":["echo prepared > setup.txt"])");
  ASSERT_FALSE(id.empty()) << daemon.err();
  EXPECT_EQ(task(c, id)["state"], "todo");
  auto started = result(c, "task.start", R"({"task_id":)" + wire::json_string(id) + "}");
  EXPECT_EQ(started["task"]["id"], id);
  ASSERT_TRUE(reaches(c, id, {"review", "failed"})) << daemon.err();
  auto t = task(c, id);
  ASSERT_EQ(t["state"], "review") << t.dump() << daemon.err();
  EXPECT_EQ(t["agent_id"], "claude");
  // The branch reuses the id without its first five characters: `task-abc` would give `task/abc`.
  EXPECT_EQ(t["branch"], "task/" + id.substr(5));
  const fs::path wt = t["worktree_path"].get<std::string>();
  // The setup command and the model's command both ran in the worktree, and the user's own
  // checkout has no `result.txt`.
  EXPECT_EQ(testing::read_file(wt / "setup.txt"), "prepared\n");
  EXPECT_EQ(testing::read_file(wt / "result.txt"), "from-task\n") << daemon.err();
  EXPECT_FALSE(fs::exists(proj / "result.txt"));
  std::vector<std::string> kinds;
  for (auto& e : t["events"]) kinds.push_back(e["kind"]);
  // The whole list is compared, which fixes the order too: the worktree comes before the setup
  // command, and both lie between the second and the third transition. The last transition is the
  // step to review whose detail is checked next.
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "transition", "transition", "worktree", "setup_command",
                                             "transition", "transition"}));
  EXPECT_EQ(t["events"].back()["detail"], "running -> review: submitted turn completed, ready for review");

  // The task's chat is an ordinary chat: it lists and pages like one.
  const std::string session = t["session_id"];
  // 4294967295 is the largest unsigned 32-bit number, so as an upper bound it cuts off no item
  // below it.
  auto items = result(c, "session.items", "{\"session_id\":" + wire::json_string(session) + ",\"before\":4294967295}");
  const std::string transcript = items.dump();
  EXPECT_NE(transcript.find("write the result"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("all written"), std::string::npos) << transcript;

  // A task in review can still be cancelled; its chat goes.
  auto cancelled = result(c, "task.cancel", R"({"task_id":)" + wire::json_string(id) + "}");
  // Cancelling has no state of its own: the task is "failed", and only `last_error` tells a cancel
  // from a real failure.
  EXPECT_EQ(cancelled["task"]["state"], "failed");
  EXPECT_EQ(cancelled["task"]["last_error"], "cancelled");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(ServeTasks, AFailedSetupIsRetriedWithANewGenerationAndTasksCancelInEveryStateTheyCan) {
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(tmp / "data" / "qz.sock"));

  // The first run finds no marker, creates it and exits with 3; the second finds it and passes.
  // That works only if the retry runs in the same worktree, which the path comparison below
  // confirms.
  const std::string id =
      create(c, R"(,"setup_commands":["test -f marker || { touch marker; echo nope >&2; exit 3; }"])");
  result(c, "task.start", R"({"task_id":)" + wire::json_string(id) + "}");
  ASSERT_TRUE(reaches(c, id, {"failed"}));
  auto failed = task(c, id);
  EXPECT_EQ(failed["last_error"], "setup command failed: `test -f marker || { touch marker; echo nope >&2; exit 3; }`");
  bool shown = false;
  // `last_error` names only the command. Its exit code and output are in the event's detail, where
  // the newline that `echo` prints after "nope" is gone.
  for (auto& e : failed["events"])
    shown = shown || (e["kind"] == "setup_command" &&
                      e["detail"].get<std::string>().find("exit=3 stdout=\"\" stderr=\"nope\"") != std::string::npos);
  EXPECT_TRUE(shown) << failed.dump();

  auto retried = result(c, "task.retry", R"({"task_id":)" + wire::json_string(id) + "}");
  EXPECT_EQ(retried["task"]["retries"], 1);
  EXPECT_EQ(retried["task"]["state"], "running");
  EXPECT_EQ(retried["task"]["worktree_path"], failed["worktree_path"]);
  // No model reply was queued in this test, so the turn completes on what the stub answers with an
  // empty queue.
  ASSERT_TRUE(reaches(c, id, {"review"})) << daemon.err();

  // Refusals name the state; cancels of todo and failed tasks answer the task failed.
  auto again = c.call("task.start", R"({"task_id":)" + wire::json_string(id) + "}");
  // -32602 is JSON-RPC's code for invalid params. The message spells the state `Review`, while the
  // task's `state` field has it in lower case.
  EXPECT_EQ(again["error"]["code"], -32602);
  EXPECT_EQ(again["error"]["message"], "cannot start task " + id + " in state Review (only Todo/Queued)");
  const std::string todo = create(c);
  EXPECT_EQ(result(c, "task.cancel", R"({"task_id":)" + wire::json_string(todo) + "}")["task"]["last_error"],
            "cancelled");
  EXPECT_EQ(result(c, "task.cancel", R"({"task_id":)" + wire::json_string(todo) + "}")["task"]["state"], "failed");
  auto unknown = c.call("task.get", R"({"task_id":"task-nope"})");
  EXPECT_EQ(unknown["error"]["code"], -32001);
  // A bad workspace is refused at creation, so no task comes of it. A missing base branch, below,
  // shows only once the task is started.
  auto bad = c.call("task.create", R"({"workspace_path":"/no/such/dir","prompt":"p"})");
  EXPECT_EQ(bad["error"]["message"], "workspace_path `/no/such/dir` is not a directory");
  // A repository without the base branch fails in preparation, readably.
  const std::string nobase = create(c, R"(,"branch":"x","base_ref":"no-such-base")");
  auto nb_id = wire::json_string(nobase);
  result(c, "task.start", R"({"task_id":)" + nb_id + "}");
  ASSERT_TRUE(reaches(c, nobase, {"failed"}));
  EXPECT_TRUE(
      task(c, nobase)["last_error"].get<std::string>().starts_with("preparation failed: creating task worktree: "));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The daemon dies once git has made a task's worktree and before the task could hear of it, on the task's
// own branch and on one the user named: the next daemon fails the task as interrupted, and its retry takes
// the worktree up (made again: nothing ran in it) and runs to review.
TEST_F(ServeTasks, ADaemonKilledOnceGitMadeATasksWorktreeLeavesTheTaskRetryable) {
  // This file is the trigger for the git wrapper. The test creates it just before the start and
  // takes its disappearance as the sign that the wrapper has struck.
  const fs::path armed = tmp / "armed";
  testing::write_daemon_killing_git(tmp / "bin", armed, "add", true);
  testing::put_first_on_login_path(tmp / "home", tmp / "bin");
  for (const std::string branch : {"", "feature/named"}) {
    SCOPED_TRACE(branch.empty() ? "own branch" : branch);
    std::string id;
    {
      // The inner block ends this daemon and its connection before the second one opens the same
      // data directory and socket.
      ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
      ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
      Peer c(connect_unix(tmp / "data" / "qz.sock"));
      id = create(c, branch.empty() ? "" : ",\"branch\":" + wire::json_string(branch));
      ASSERT_FALSE(id.empty()) << daemon.err();
      std::ofstream(armed) << "";
      // Uses call() and not result(): the daemon may die before it answers, and that is no failure
      // here.
      c.call("task.start", R"({"task_id":)" + wire::json_string(id) + "}");
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (fs::exists(armed) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(fs::exists(armed)) << "git never made the worktree " << daemon.err();
      // 128 + 9 = 137 says that SIGKILL ended the daemon, not an exit of its own.
      EXPECT_EQ(daemon.wait(), 128 + SIGKILL) << daemon.err();
    }
    const std::string own = branch.empty() ? "task/" + id.substr(5) : branch;
    std::string listed;
    {
      sys::Command list{"git", {"worktree", "list", "--porcelain"}, proj, {}, false};
      auto r = sys::run_command(list);
      ASSERT_TRUE(r.ok());
      listed = r->out;
    }
    // Shows that git had finished the worktree before the daemon died. The newline in the search
    // keeps a longer branch name with the same beginning from matching.
    ASSERT_NE(listed.find("branch refs/heads/" + own + "\n"), std::string::npos) << listed;

    ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    Peer c(connect_unix(tmp / "data" / "qz.sock"));
    auto t = task(c, id);
    // Read once, without polling: the interrupted task has to be settled by the time the new
    // daemon answers requests.
    EXPECT_EQ(t["state"], "failed") << t.dump();
    EXPECT_EQ(t["last_error"], "interrupted") << t.dump();
    auto retried = result(c, "task.retry", R"({"task_id":)" + wire::json_string(id) + "}");
    EXPECT_EQ(retried["task"]["state"], "running") << retried.dump() << daemon.err();
    ASSERT_TRUE(reaches(c, id, {"review", "failed"})) << daemon.err();
    t = task(c, id);
    EXPECT_EQ(t["state"], "review") << t.dump() << daemon.err();
    EXPECT_EQ(t["branch"], own);
    ASSERT_TRUE(t["worktree_path"].is_string()) << t.dump();
    const fs::path wt = t["worktree_path"].get<std::string>();
    EXPECT_TRUE(fs::exists(wt / "a.txt"));
    result(c, "task.cancel", R"({"task_id":)" + wire::json_string(id) + "}");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
}

TEST_F(ServeTasks, DaemonsKilledAtRandomPointsLoseNoTaskAndLeaveEveryOneLegal) {
  // Seeded from gtest's random seed, so the same seed draws the same delays, though what a daemon
  // has reached by then still varies.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  // The ids of all tasks whose creation was answered. Each new daemon has to list exactly these:
  // none in the first round, two in the second, four in the third.
  std::set<std::string> made;
  for (int round = 0; round < 3; ++round) {
    ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    Peer c(connect_unix(tmp / "data" / "qz.sock"));
    // What the last daemon left: every task once, none mid-execution but those this daemon resumed.
    auto listed = result(c, "task.list", "null")["tasks"];
    std::set<std::string> seen;
    for (auto& t : listed) {
      EXPECT_TRUE(seen.insert(t["id"].get<std::string>()).second) << "listed twice: " << t["id"];
      const std::string state = t["state"];
      EXPECT_TRUE(state == "todo" || state == "queued" || state == "preparing" || state == "running" ||
                  state == "review" || state == "failed")
          << t.dump();
      // A task marked interrupted also has to carry a "reconcile" event. The task is fetched by
      // its id for its event list.
      if (t["last_error"] == "interrupted") {
        bool reconciled = false;
        const json::Value full = task(c, t["id"]);
        for (auto& e : full["events"]) reconciled = reconciled || e["kind"] == "reconcile";
        EXPECT_TRUE(reconciled) << full.dump();
      }
    }
    EXPECT_EQ(seen, made) << daemon.err();
    for (int i = 0; i < 2; ++i) {
      const std::string id = create(c, R"(,"setup_commands":["sleep 0.1"])");
      ASSERT_FALSE(id.empty()) << daemon.err();
      made.insert(id);
      if (i == 0) result(c, "task.start", R"({"task_id":)" + wire::json_string(id) + "}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    // SIGKILL can't be caught, so the daemon gets no chance to tidy up. The wait makes sure it is
    // gone before the next one opens the same data.
    daemon.signal(SIGKILL);
    daemon.wait();
  }
  // The last daemon settles everything: interrupted tasks wait failed for a retry, queued ones finish, and
  // a retried one runs to review.
  ServeProcess daemon(tmp / "data", {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(tmp / "data" / "qz.sock"));
  std::string interrupted;
  for (const auto& id : made) {
    ASSERT_TRUE(reaches(c, id, {"todo", "review", "failed"})) << task(c, id).dump() << daemon.err();
    auto t = task(c, id);
    if (t["state"] == "failed") {
      // Interruption is the only failure accepted here; a task that failed in its setup or its
      // turn fails the test.
      EXPECT_EQ(t["last_error"], "interrupted") << t.dump();
      interrupted = id;
    }
  }
  // The kills may have missed every running task, so there may be nothing to retry. With several
  // interrupted ones, the last in id order is taken.
  if (!interrupted.empty()) {
    auto retried = result(c, "task.retry", R"({"task_id":)" + wire::json_string(interrupted) + "}");
    EXPECT_EQ(retried["task"]["state"], "running") << retried.dump() << daemon.err();
    ASSERT_TRUE(reaches(c, interrupted, {"review"})) << daemon.err();
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
