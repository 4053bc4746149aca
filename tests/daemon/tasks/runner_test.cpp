// The task runner against chats played by a scripted TaskSessions, over a real database, real git and real
// setup commands: the drivers' moves, the client operations' answers and refusals, and their races.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "common/proc_helpers.hpp"
#include "core/db/db.hpp"
#include "core/db/tasks.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/switches/switches.hpp"
#include "daemon/rpc/task/task.hpp"
#include "daemon/tasks/runner.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/rt_fixture.hpp"

namespace qz::tasks {
namespace {

using namespace std::chrono_literals;
using core::tasks::TaskState;
using protocol::ids::SessionState;
using rt::testing::eventually;

// Chats as a script says: what creation and prompts answer, the chat's state, and how its turn ends.
class FakeSessions final : public TaskSessions {
 public:
  rt::awaitable<Result<protocol::session::SessionMeta>> create(engine::CreateSessionParams params) override {
    std::lock_guard lk(mu);
    created.push_back(params);
    if (create_error) co_return engine::internal(*create_error);
    protocol::session::SessionMeta m;
    m.id = "s-" + std::to_string(created.size());
    m.last_seq = 7;
    m.state = SessionState::idle;
    chats[m.id] = m;
    co_return m;
  }
  rt::awaitable<Result<std::string>> prompt(std::string session_id, adapters::ContentBlocks) override {
    if (hold_prompt) {
      prompt_waiting = true;
      co_await release_prompt.notified();
    }
    std::lock_guard lk(mu);
    if (prompt_error) co_return engine::internal(*prompt_error);
    chats[session_id].state = SessionState::running;
    prompted = session_id;
    co_return std::string("turn-1");
  }
  rt::awaitable<Result<void>> archive(std::string session_id) override {
    std::lock_guard lk(mu);
    archived.push_back(session_id);
    chats.erase(session_id);
    co_return ok();
  }
  std::optional<protocol::session::SessionMeta> get(std::string_view id) override {
    std::lock_guard lk(mu);
    auto it = chats.find(std::string(id));
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }
  std::pair<std::uint64_t, std::optional<TurnOutcome>> turn_outcome_since(std::string_view, std::string_view turn,
                                                                          std::uint64_t since) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(turn, "turn-1");
    return {since + 1, outcome};
  }
  SetupRunningGuard setup_running() override {
    counter->fetch_add(1);
    return SetupRunningGuard(counter);
  }

  void set_state(SessionState s) {
    std::lock_guard lk(mu);
    for (auto& [id, m] : chats) m.state = s;
  }
  void end_turn(TurnOutcome o) {
    std::lock_guard lk(mu);
    outcome = std::move(o);
  }
  void drop_chats() {
    std::lock_guard lk(mu);
    chats.clear();
  }
  bool was_prompted() {
    std::lock_guard lk(mu);
    return prompted.has_value();
  }

  std::mutex mu;
  std::map<std::string, protocol::session::SessionMeta> chats;
  std::vector<engine::CreateSessionParams> created;
  std::vector<std::string> archived;
  std::optional<std::string> create_error, prompt_error, prompted;
  std::optional<TurnOutcome> outcome;
  std::atomic<bool> hold_prompt{false}, prompt_waiting{false};
  rt::Notify release_prompt;
  engine::SetupCounter counter = std::make_shared<std::atomic<std::uint32_t>>(0);
};

class RunnerTest : public rt::testing::RtTest {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    repo = std::filesystem::canonical(tmp.path()) / "repo";
    std::filesystem::create_directories(repo);
    qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    open();
  }
  void TearDown() override {
    pty::DISABLED.store(false);
    if (runner) run(runner->stop());
  }
  void open() {
    auto made = TaskRunner::create(ex(), sessions, tmp.path() / "data", worktrees(),
                                   RunnerOptions{std::chrono::milliseconds(2)});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    runner = *made;
  }

  core::worktree::WorktreeManager worktrees() {
    return core::worktree::WorktreeManager(tmp.path() / "data" / "worktrees");
  }

  // The answer as the method table sends it: the result, or {code, message}.
  template <class T>
  json::Value call(rt::awaitable<Result<T>> op) {
    auto r = run(std::move(op));
    if (r.ok()) return rpc::task::task_answer(*r);
    auto e = wire::into_rpc_error(r.error());
    return json::Value{{"code", e.code}, {"message", e.message}};
  }
  std::string create(std::vector<std::string> setup = {}, std::string agent = "claude") {
    protocol::params::TaskCreateParams p;
    p.agent_id = agent;
    p.workspace_path = repo.string();
    p.prompt = "fix it";
    p.base_ref = "main";
    if (!setup.empty()) p.setup_commands = json::Value(setup);
    auto made = call(runner->create_task(p));
    EXPECT_TRUE(made.contains("task")) << made.dump();
    return made["task"]["id"];
  }
  json::Value task(const std::string& id) { return call(runner->get(id))["task"]; }
  // A row as another writer (an older daemon, a hand) may have stored it, on a connection of its own.
  void store_row(const std::string& id, const std::string& status, const std::string& spec) {
    auto db = core::db::Db::open(tmp.path() / "data" / "qz.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE(core::db::TaskStore(*db).insert_task(id, "w", status, spec, core::tasks::now_ms()).ok());
  }
  bool in_state(const std::string& id, const std::string& s) {
    return eventually([&] { return task(id)["state"] == s; });
  }
  std::vector<std::string> transitions(const std::string& id) {
    std::vector<std::string> out;
    const json::Value t = task(id);
    for (auto& e : t["events"])
      if (e["kind"] == "transition") out.push_back(e["detail"]);
    return out;
  }

  qz::testing::TempDir tmp;
  std::filesystem::path repo;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<TaskRunner> runner;
};

TEST_F(RunnerTest, ATaskRunsThroughAnApprovalToReview) {
  const std::string id = create({"echo ready"});
  auto started = call(runner->start(id));
  EXPECT_EQ(started["task"]["id"], id);
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  ASSERT_TRUE(in_state(id, "running"));
  {
    // Read before taking the stand-in's lock: the runner's own look at the chat takes it too.
    const json::Value worktree_path = task(id)["worktree_path"];
    std::lock_guard lk(sessions->mu);
    ASSERT_EQ(sessions->created.size(), 1u);
    const auto& p = sessions->created[0];
    EXPECT_EQ(p.harness, "claude");
    EXPECT_EQ(p.approval_mode, "auto");
    EXPECT_EQ(p.mode, std::nullopt);
    EXPECT_EQ(p.workspace_path, worktree_path);
  }
  EXPECT_EQ(task(id)["session_id"], "s-1");

  sessions->set_state(SessionState::requires_action);
  ASSERT_TRUE(in_state(id, "awaiting_input"));
  EXPECT_EQ(task(id)["attention"], true);
  sessions->set_state(SessionState::running);
  ASSERT_TRUE(in_state(id, "running"));
  sessions->set_state(SessionState::idle);
  sessions->end_turn({true, {}});
  ASSERT_TRUE(in_state(id, "review"));
  auto t = task(id);
  EXPECT_EQ(t["last_error"], nullptr);
  EXPECT_EQ(t["session_id"], "s-1");
  EXPECT_EQ(transitions(id),
            (std::vector<std::string>{"todo -> queued", "queued -> preparing", "preparing -> running",
                                      "running -> awaiting_input: harness requested approval",
                                      "awaiting_input -> running: approval answered, resuming",
                                      "running -> review: submitted turn completed, ready for review"}));
  EXPECT_EQ(sessions->counter->load(), 0u);
}

// The list is written as text with no tree: it must hold each task as the other answers write it, in the
// order created, whatever its texts hold, and with the chat of a running task.
TEST_F(RunnerTest, TheListHoldsEachTaskAsItsAnswerWritesIt) {
  const std::string running = create({"echo ready"});
  call(runner->start(running));
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  ASSERT_TRUE(in_state(running, "running"));
  std::vector<std::string> ids = {running};
  for (const std::string& prompt : {std::string("\"quoted\" \\ /slash/ \b\f\n\r\t"),
                                    std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 not UTF-8: \xff \xc3 end"),
                                    std::string("nul \0 bell \a del \x7f", 18)}) {
    protocol::params::TaskCreateParams p;
    p.agent_id = "acp:goose";
    p.workspace_path = repo.string();
    p.prompt = prompt;
    p.branch = "feature/\xe2\x80\xa9";
    p.setup_commands = json::Value::parse(R"(["make \"all\"", "", "\u0001"])");
    ids.push_back(call(runner->create_task(p))["task"]["id"]);
  }
  ASSERT_TRUE(runner->engine().cancel(ids[1]).ok());

  const std::string listed = rpc::task::list_text(run(runner->list()).value());
  // Tasks made in one millisecond may come in either order.
  std::vector<std::string> order;
  const json::Value tree = json::Value::parse(listed);
  for (const auto& t : tree["tasks"]) order.push_back(t["id"]);
  EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), ids.begin(), ids.end())) << listed;
  std::string want = "{\"tasks\":[";
  for (const auto& id : order) {
    json::Value t = task(id);
    t.erase("events");
    want += (id == order.front() ? "" : ",") + json::dump(t);
  }
  want += "]}";
  EXPECT_EQ(listed, want);
  EXPECT_EQ(task(running)["session_id"], "s-1");
}

// The method's list, written as the rows are read into one reused record, after a change of each kind: every
// task as its own answer writes it, neighbours with and without a worktree, a chat, an error or retries.
TEST_F(RunnerTest, TheMethodsListIsEachTasksAnswerAfterEveryKindOfChange) {
  auto listed = [&] {
    auto out = run(rpc::task::list(runner, rpc::NoParams{}));
    EXPECT_TRUE(out.ok());
    auto text = out.take_text();
    return text ? text->str() : std::string();
  };
  // Each listed task read alone, in the list's order (tasks made in one millisecond may come in either).
  auto read_alone = [&](const std::string& list) {
    std::string want = "{\"tasks\":[";
    bool first = true;
    const json::Value tree = json::Value::parse(list);
    for (const auto& t : tree["tasks"]) {
      json::Value answer = task(t["id"]);
      answer.erase("events");
      want += (first ? "" : ",") + json::dump(answer);
      first = false;
    }
    return want + "]}";
  };
  std::vector<std::string> ids;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"no task", [] {}},
      {"a task made", [&] { ids.push_back(create()); }},
      {"one with setup commands on another agent",
       [&] {
         ids.push_back(create({"echo \"quoted\"", ""}, "acp:goose"));
       }},
      {"the first started: its worktree, branch and chat",
       [&] {
         call(runner->start(ids[0]));
         ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
         ASSERT_TRUE(in_state(ids[0], "running"));
       }},
      {"the second cancelled: its error", [&] { ASSERT_TRUE(runner->engine().cancel(ids[1]).ok()); }},
      {"a third made after them", [&] { ids.push_back(create()); }},
      {"the cancelled one retried: its retries, worktree and chat",
       [&] {
         call(runner->retry(ids[1]));
         ASSERT_TRUE(eventually([&] { return task(ids[1])["session_id"] == "s-2"; }));
       }},
      {"both running ones awaiting input",
       [&] {
         sessions->set_state(SessionState::requires_action);
         ASSERT_TRUE(in_state(ids[0], "awaiting_input"));
         ASSERT_TRUE(in_state(ids[1], "awaiting_input"));
       }},
      {"rows stored in other layouts, with escapes the writer does not write",
       [&] {
         const std::string w = json::to_text(repo.string());
         store_row(
             "task-other-1", "todo",
             R"({"prompt":"caf\u00e9 \/ \u000a \u001F","harness":"acp","agent":"goo\u0073e","base_ref":"HEAD","workspace":)" +
                 w + "}");
         store_row(
             "task-other-2", "failed",
             R"({"workspace": )" + w +
                 R"(,"branch":"b\u0041","base_ref":"main","prompt":"p","setup_commands":["\u0001","x"],"harness":"codex","agent":null,"extra":[1]})");
         store_row(
             "task-other-3", "review",
             R"({"workspace":)" + w +
                 R"(,"branch":null,"base_ref":"\/main","prompt":"caf\u00e9\u000a","setup_commands":["\u001F"],"harness":"claude_code","agent":null})");
         ids.insert(ids.end(), {"task-other-1", "task-other-2", "task-other-3"});
       }},
  };
  for (const auto& step : steps) {
    step.change();
    const std::string list = listed();
    EXPECT_EQ(list, read_alone(list)) << step.what;
    EXPECT_EQ(json::Value::parse(list)["tasks"].size(), ids.size()) << step.what;
  }
}

// One row that does not convert fails the whole list with its error, and is left as it is stored.
TEST_F(RunnerTest, OneRowThatDoesNotConvertFailsTheWholeList) {
  create();
  const std::string spec =
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})";
  store_row("task-unknown-state", "cancelled", spec);
  auto listed = run(rpc::task::list(runner, rpc::NoParams{}));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.failure().code, -32000);
  EXPECT_EQ(listed.failure().message, "unknown task state \"cancelled\"");
  EXPECT_EQ(call(runner->get("task-unknown-state"))["code"], -32000);
  auto row = runner->engine().get("task-unknown-state");
  EXPECT_EQ(row.error().to_string(), "unknown task state \"cancelled\"");
}

TEST_F(RunnerTest, ACompletionSeenWhileAwaitingInputGoesThroughRunning) {
  const std::string id = create();
  call(runner->start(id));
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  sessions->set_state(SessionState::requires_action);
  ASSERT_TRUE(in_state(id, "awaiting_input"));
  sessions->end_turn({true, {}});
  ASSERT_TRUE(in_state(id, "review"));
  auto tr = transitions(id);
  EXPECT_EQ(tr[tr.size() - 2], "awaiting_input -> running: approval answered, resuming");
}

TEST_F(RunnerTest, WhatEndsARunBadly) {
  struct Case {
    std::string name;
    std::function<void(FakeSessions&)> before;
    std::function<void(FakeSessions&)> after_prompt;
    std::string last_error;
  };
  const Case cases[] = {
      {"turn failed", nullptr,
       [](FakeSessions& s) {
         s.end_turn({false, "boom"});
       },
       "turn failed: boom"},
      {"chat gone", nullptr, [](FakeSessions& s) { s.drop_chats(); }, "underlying session disappeared"},
      {"create", [](FakeSessions& s) { s.create_error = "no harness"; }, nullptr, "session create failed: no harness"},
      {"prompt", [](FakeSessions& s) { s.prompt_error = "refused"; }, nullptr, "prompt failed: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(sessions->mu);
      sessions->create_error.reset();
      sessions->prompt_error.reset();
      sessions->prompted.reset();
      sessions->outcome.reset();
    }
    if (c.before) c.before(*sessions);
    const std::string id = create();
    call(runner->start(id));
    if (c.after_prompt) {
      ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
      c.after_prompt(*sessions);
    }
    ASSERT_TRUE(in_state(id, "failed"));
    EXPECT_EQ(task(id)["last_error"], c.last_error);
  }
  // The refused prompt's chat was archived and is no longer the task's: archived after the task failed, so
  // waited for.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(sessions->mu);
    return !sessions->archived.empty();
  }));
  std::lock_guard lk(sessions->mu);
  EXPECT_EQ(sessions->archived.size(), 1u);
}

TEST_F(RunnerTest, ACancelWaitsForTheDriversStartupStepAndArchivesTheChat) {
  sessions->hold_prompt = true;
  const std::string id = create();
  call(runner->start(id));
  ASSERT_TRUE(eventually([&] { return sessions->prompt_waiting.load(); }));
  auto cancelling = spawn(ex(), runner->cancel(id));
  // The driver holds the gate across its prompt: the cancel has not happened yet.
  run([]() -> rt::awaitable<void> { co_await rt::sleep_for(20ms); }());
  EXPECT_EQ(task(id)["state"], "running");
  sessions->release_prompt.notify_one();
  auto answered = run(cancelling.join());
  ASSERT_TRUE(answered.ok());
  const json::Value shown = rpc::task::task_answer(*answered);
  EXPECT_EQ(shown["task"]["state"], "failed");
  EXPECT_EQ(shown["task"]["last_error"], "cancelled");
  EXPECT_EQ(shown["task"]["session_id"], nullptr);
  std::lock_guard lk(sessions->mu);
  EXPECT_EQ(sessions->archived, std::vector<std::string>{"s-1"});
}

TEST_F(RunnerTest, ACancelEndsTheRunningSetupCommandWithItsProcessGroup) {
  const auto pid_file = tmp.path() / "group.pid";
  const std::string id = create({"sleep 86400 & echo $$ > '" + pid_file.native() + "'; wait", "touch never"});
  call(runner->start(id));
  int group = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> group);
  }));
  ASSERT_EQ(qz::testing::group_members(group), 2);
  auto answered = call(runner->cancel(id));
  EXPECT_EQ(answered["task"]["state"], "failed");
  EXPECT_EQ(answered["task"]["last_error"], "cancelled");
  EXPECT_TRUE(eventually([&] { return qz::testing::group_members(group) == 0; }));
  ASSERT_TRUE(eventually([&] {
    const json::Value now = task(id);
    for (auto& e : now["events"])
      if (e["kind"] == "setup_command") return true;
    return false;
  }));
  const json::Value t = task(id);
  std::vector<std::string> ran;
  for (auto& e : t["events"])
    if (e["kind"] == "setup_command") ran.push_back(e["detail"]);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_NE(ran.front().find("exit=cancelled"), std::string::npos) << ran.front();
  EXPECT_FALSE(std::filesystem::exists(t["worktree_path"].get<std::string>() + "/never"));
  EXPECT_EQ(t["state"], "failed");
}

TEST_F(RunnerTest, ClientRefusals) {
  const std::string id = create();
  EXPECT_EQ(call(runner->start("task-none")), (json::Value{{"code", -32001}, {"message", "no such task: task-none"}}));
  EXPECT_EQ(call(runner->get("task-none")), (json::Value{{"code", -32001}, {"message", "no such task: task-none"}}));
  EXPECT_EQ(call(runner->cancel("task-none")), (json::Value{{"code", -32000}, {"message", "no such task: task-none"}}));
  EXPECT_EQ(call(runner->retry(id)),
            (json::Value{{"code", -32000}, {"message", "retry() requires task in Failed state, found Todo"}}));
  ASSERT_TRUE(runner->engine().cancel(id).ok());
  EXPECT_EQ(
      call(runner->start(id)),
      (json::Value{{"code", -32602}, {"message", "cannot start task " + id + " in state Failed (only Todo/Queued)"}}));
  EXPECT_EQ(call(runner->cancel(id))["task"]["last_error"], "cancelled");
}

TEST_F(RunnerTest, CreateChecksInOrderAndWritesNothingWhenRefused) {
  auto with = [&](std::optional<std::string> agent, std::string path, json::Value setup) {
    protocol::params::TaskCreateParams p;
    p.agent_id = std::move(agent);
    p.workspace_path = std::move(path);
    p.prompt = "p";
    p.setup_commands = std::move(setup);
    return call(runner->create_task(p));
  };
  const std::string missing = (tmp.path() / "missing").string();
  EXPECT_EQ(with("nope", missing, nullptr)["code"], -32602);
  EXPECT_EQ(with(std::nullopt, missing, nullptr),
            (json::Value{{"code", -32602}, {"message", "workspace_path `" + missing + "` is not a directory"}}));
  EXPECT_EQ(with(std::nullopt, (repo / "a.txt").string(), nullptr)["code"], -32602);
  EXPECT_EQ(rpc::task::list_text(run(runner->list()).value()), R"({"tasks":[]})");

  auto made = with(std::nullopt, repo.string(), json::Value::parse(R"(["a", 1, "", null])"))["task"];
  EXPECT_EQ(made["agent_id"], "codex");
  EXPECT_EQ(made["base_ref"], "HEAD");
  EXPECT_EQ(made["state"], "todo");
  EXPECT_EQ(made["setup_commands"], json::Value::parse(R"(["a", ""])"));
  EXPECT_EQ(with(std::nullopt, repo.string(), "echo hi")["task"]["setup_commands"], json::Value::array());

  pty::DISABLED.store(true);
  EXPECT_EQ(
      with(std::nullopt, repo.string(), json::Value::parse(R"(["x"])")),
      (json::Value{{"code", -32602},
                   {"message", "task.create with setup_commands is turned off on this gateway (--no-terminal)"}}));
  EXPECT_TRUE(with(std::nullopt, repo.string(), json::Value::array()).contains("task"));
  EXPECT_EQ(with("acp:my-agent --serve", repo.string(), nullptr),
            (json::Value{{"code", -32602},
                         {"message", "an unlisted ACP agent command is turned off on this gateway (--no-terminal)"}}));
  EXPECT_EQ(with("acp:goose", repo.string(), nullptr)["task"]["agent_id"], "goose");
}

TEST_F(RunnerTest, SetupCommandsWhileTerminalsAreOffAreRefusedButABootResumesThem) {
  const std::string id = create({"true"});
  pty::DISABLED.store(true);
  EXPECT_EQ(call(runner->start(id)),
            (json::Value{{"code", -32602},
                         {"message",
                          "task " + id + " has setup_commands, which is turned off on this gateway (--no-terminal)"}}));
  ASSERT_TRUE(runner->engine().enqueue(id).ok());
  runner->boot();
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
}

TEST_F(RunnerTest, RetryAnswersAfterThePreparationAndAFailedSetupStaysFailed) {
  const std::string id = create({"test -f marker || { touch marker; false; }"});
  call(runner->start(id));
  ASSERT_TRUE(in_state(id, "failed"));
  EXPECT_EQ(task(id)["last_error"], "setup command failed: `test -f marker || { touch marker; false; }`");
  auto retried = call(runner->retry(id));
  EXPECT_EQ(retried["task"]["state"], "running");
  EXPECT_EQ(retried["task"]["retries"], 1);
  EXPECT_EQ(retried["task"]["session_id"], nullptr);
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  ASSERT_TRUE(eventually([&] { return task(id)["session_id"] == "s-1"; }));
}

TEST_F(RunnerTest, TwoStartsAtOncePrepareTheTaskOnce) {
  const std::string id = create({"echo once >> count"});
  auto a = spawn(ex(), runner->start(id));
  auto b = spawn(ex(), runner->start(id));
  auto ra = run(a.join());
  auto rb = run(b.join());
  EXPECT_TRUE(ra.ok() || rb.ok());
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  int setups = 0;
  const json::Value t = task(id);
  for (auto& e : t["events"]) setups += e["kind"] == "setup_command";
  EXPECT_EQ(setups, 1);
  std::lock_guard lk(sessions->mu);
  EXPECT_EQ(sessions->created.size(), 1u);
}

TEST_F(RunnerTest, ARetryWhilePreparingIsRefused) {
  const std::string id = create({"sleep 0.3"});
  call(runner->start(id));
  ASSERT_TRUE(in_state(id, "preparing"));
  EXPECT_EQ(call(runner->retry(id)),
            (json::Value{{"code", -32000}, {"message", "retry() requires task in Failed state, found Preparing"}}));
  ASSERT_TRUE(in_state(id, "running"));
}

TEST_F(RunnerTest, ACancelledTasksDriverStopsWithoutAMove) {
  const std::string id = create();
  call(runner->start(id));
  ASSERT_TRUE(eventually([&] { return sessions->was_prompted(); }));
  EXPECT_EQ(call(runner->cancel(id))["task"]["state"], "failed");
  sessions->end_turn({true, {}});
  run([]() -> rt::awaitable<void> { co_await rt::sleep_for(20ms); }());
  EXPECT_EQ(transitions(id).back(), "running -> failed: cancelled");
}

TEST_F(RunnerTest, BootFailsInterruptedTasksAndResumesQueuedOnes) {
  const std::string running = create();
  const std::string queued = create();
  ASSERT_TRUE(runner->engine().enqueue(running).ok());
  ASSERT_TRUE(runner->engine().prepare_execution(running, 0).ok());
  ASSERT_TRUE(runner->engine().enqueue(queued).ok());
  // The next daemon on the same data dir.
  run(runner->stop());
  runner.reset();
  open();
  runner->boot();
  EXPECT_EQ(task(running)["state"], "failed");
  EXPECT_EQ(task(running)["last_error"], "interrupted");
  ASSERT_TRUE(in_state(queued, "running"));
}

TEST_F(RunnerTest, ASecondRunnerOnTheDataDirIsRefused) {
  auto second = TaskRunner::create(ex(), sessions, tmp.path() / "data", worktrees());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().to_string().find("is held by another gateway instance"), std::string::npos);
}

}  // namespace
}  // namespace qz::tasks
