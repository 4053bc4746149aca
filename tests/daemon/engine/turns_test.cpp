// Prompts, steering and interrupts against the scripted fake harness: what reaches the harness, what the
// chat logs and in which order, the refusals that must leave no trace, titles, and the turn lock.

#include <atomic>
#include <functional>
#include <thread>

#include "daemon/engine/chats/turns/titles.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
namespace it = protocol::items;

// Drives a real engine, backed by a SQLite file in the test's folder, while a FakeAdapter plays a
// script in place of the harness. TurnServices stands behind three engine ports: it hands out the
// current adapter, holds or fails the worktree setup wait, and records the chats whose reception
// was resumed. A test first calls stored(), which installs a fresh adapter, then goes through the
// prompt, steer or interrupt helper, and compares what the adapter was sent with what the chat
// logged. The mutex m guards the resumed list and the setup failure, because coroutines and the
// test body both touch them.
struct TurnServices : HarnessPort, CollabPort, SetupWaits {
  std::shared_ptr<FakeAdapter> adapter;
  std::mutex m;
  std::vector<std::string> resumed;
  // Read after the gate has opened, so a test can still set it while a prompt is suspended in
  // wait().
  std::optional<std::string> setup_failure;
  // Null lets setup waits through at once. It has to be set before the prompt starts, since wait()
  // looks at it on entry.
  std::shared_ptr<rt::Notify> setup_gate;
  std::atomic<int> setup_waits{0};

  rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness, EnvPairs) override {
    // The harness and environment arguments are ignored: a chat gets whichever adapter is
    // installed at the moment of the call, so stored() for that chat has to come before its
    // prompt.
    co_return AdapterGrant{adapter, nullptr};
  }
  rt::awaitable<Result<void>> wait(std::string) override {
    // Counted before the gate, so a test that sees 1 knows the prompt has got as far as the setup
    // wait.
    ++setup_waits;
    if (auto gate = setup_gate) co_await gate->notified();
    // Taken after the suspension, not before it. A lock held across the co_await would block the
    // test when it sets setup_failure, and the gate would then never be opened.
    std::lock_guard g(m);
    if (setup_failure) co_return Error(*setup_failure);
    co_return ok();
  }
  void forget(const std::string&) override {}
  rt::awaitable<void> resume_reception(std::string id) override {
    std::lock_guard g(m);
    // Repeats are kept, so the size of the list is the number of calls, not of distinct chats.
    resumed.push_back(id);
    co_return;
  }
};

// Prompts answered with a turn that starts and completes.
const std::string kTurn = "expect \"op\":\"prompt\".*\"turn\":\"(t-[0-9]+)\"\n"
                          "send {\"type\":\"turn_started\",\"turn\":\"$1\"}\n"
                          "send {\"type\":\"turn_completed\",\"turn\":\"$1\",\"usage\":null}\n"
                          "hang\n";

class TurnsTest : public EngineTest {
 protected:
  TurnsTest() {
    svc = std::make_shared<TurnServices>();
    // The ports are filled in before engine_ports(ports) is called below; the engine is built from
    // what they hold at that point.
    ports.harness = svc;
    ports.collab = svc;
    ports.setups = svc;
    db = *core::db::Db::open(dir.path() / "turns.sqlite3");
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    // The workspace folder of the loaded chats. It has to exist for file references into it to
    // resolve.
    fs::create_directories(dir.path() / "proj");
  }

  // A stored chat without a live harness; it resumes as a fake harness playing `script_text`.
  SessionPtr stored(const std::string& id, const std::string& script_text) {
    auto s = load(id);
    // A resume needs this id. A Codex chat loaded without one is refused, as the steer test below
    // shows.
    EXPECT_TRUE(core::db::SessionStore(db).set_harness_session_id(id, "h-" + id).ok());
    // A new adapter per call starts its counters and sent lines from nothing. The adapter member
    // then points at the latest chat's harness, so later checks through it say nothing about
    // earlier chats.
    svc->adapter = std::make_shared<FakeAdapter>(ex(), script(script_text));
    adapter = svc->adapter;
    return s;
  }

  // Runs the prompt to its end and returns the turn id, "t-1" for the first one. Success means the
  // message was taken, not that the turn's events are logged yet.
  Result<std::string> prompt(const std::string& id, adapters::ContentBlocks content) {
    auto e = engine;
    return run([e, id, content]() -> rt::awaitable<Result<std::string>> {
      auto op = e->chats().turns().prompt(id, content);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  Result<void> steer(const std::string& id, std::string text, adapters::ContentBlocks refs = {}) {
    auto e = engine;
    return run([e, id, text, refs]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().turns().steer_with_file_references(id, text, refs);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  // The flag reaches the harness as the content of the interrupt line, so true is sent as a bare
  // JSON true.
  Result<void> interrupt(const std::string& id, bool cancel_queued) {
    auto e = engine;
    return run([e, id, cancel_queued]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().turns().interrupt(id, cancel_queued);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  // The content of each line the harness was sent for operation `op`.
  std::vector<json::Value> sent(const std::string& op) {
    std::vector<json::Value> out;
    for (const auto& line : adapter->sent()) {
      auto v = json::parse(line);
      // Lines that are not JSON or belong to another operation are skipped; the rest keep the
      // order they were sent in. An operation that was never sent gives an empty list.
      if (v.ok() && (*v)["op"] == op) out.push_back((*v)["content"]);
    }
    return out;
  }

  static adapters::ContentBlocks user_message(const ev::Event& e) {
    // std::get throws when the event is not a completed item, or the item not a user message, so a
    // wrong log order fails the test here.
    const auto& done = std::get<ev::ItemCompleted>(e.payload);
    return std::get<it::UserMessage>(done.payload).content;
  }

  std::vector<std::string> titles(const SessionPtr& s) {
    std::vector<std::string> out;
    // Reads the log, not the chat's record; tests check the record's title separately because it
    // changes later.
    for (const auto& e : logged(s))
      if (auto* t = std::get_if<ev::SessionTitle>(&e.payload)) out.push_back(t->title);
    return out;
  }

  std::shared_ptr<TurnServices> svc;
};

EngineError::Kind kind_of(const Error& e) { return EngineError::from(e).kind; }

TEST_F(TurnsTest, PromptResumesTheHarnessAndLogsTheMessageBeforeTheTurnsEvents) {
  // The harness answers at once; the turn lock still puts the user's message first. Several chats, since a
  // missing lock shows only now and then.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s-" + std::to_string(i);
    auto s = stored(id, kTurn);
    // The harness answers the title request with no title. Otherwise a title event could join the
    // log and break the exact comparison of kinds below.
    adapter->set_title(std::optional<std::string>());
    adapters::ContentBlocks content{it::TextBlock{"hello"}, it::ImageBlock{"image/png", "iVBORw0KGgo="}};
    auto turn = prompt(id, content);
    ASSERT_TRUE(turn.ok()) << turn.error().to_string();
    EXPECT_EQ(*turn, "t-1");
    // The script's turn events arrive on their own time after the prompt returns, so the log is
    // polled until the message and both events are there.
    ASSERT_TRUE(eventually([&] { return kinds(s).size() >= 3; }));
    EXPECT_EQ(kinds(s), (std::vector<std::string>{"item_completed", "turn_started", "turn_completed"}));
    EXPECT_EQ(user_message(logged(s)[0]), content);
    // Text and images reach the harness unchanged.
    ASSERT_EQ(sent("prompt").size(), 1u);
    EXPECT_EQ(sent("prompt")[0], json::to_tree(content));
    EXPECT_EQ(adapter->starts(), 1);
    ASSERT_TRUE(s->live_copy());
  }
  std::lock_guard g(svc->m);
  // The services outlive the loop's adapters, so this adds up one resume for each of the eight
  // chats.
  EXPECT_EQ(svc->resumed.size(), 8u);
}

TEST_F(TurnsTest, ReferencesReachTheHarnessAsTextWhileTheLogKeepsThem) {
  auto s = stored("s-1", "skip_until steer\nhang\n");
  it::IssueReferenceBlock first{
      protocol::issues::IssueProvider::github, "#7", "https://example.com/7", "Crash", "ISSUE 7", 5};
  it::IssueReferenceBlock second = first;
  second.key = "#8";
  second.text = "ISSUE 8";
  it::SlackReferenceBlock slack{"https://slack.example/x", "dev", "thread", "SLACK", 3, 6};
  it::ChatReferenceBlock chat{"m/s-9", "s-9", "other", "claude", "box", "CHAT", 7};
  adapters::ContentBlocks content{it::TextBlock{"look"}, first, second, slack, chat};
  ASSERT_TRUE(prompt("s-1", content).ok());
  // A reference is lowered to a text block holding just its text field, in its original place:
  // five blocks go in and five come out.
  adapters::ContentBlocks lowered{it::TextBlock{"look"}, it::TextBlock{"ISSUE 7"}, it::TextBlock{"ISSUE 8"},
                                  it::TextBlock{"SLACK"}, it::TextBlock{"CHAT"}};
  EXPECT_EQ(sent("prompt").at(0), json::to_tree(lowered));
  EXPECT_EQ(user_message(logged(s).at(0)), content);
  // The first issue reference links the chat; a later one leaves the link alone.
  protocol::issues::IssueLink link7{protocol::issues::IssueProvider::github, "#7", "https://example.com/7", "Crash",
                                    std::nullopt};
  EXPECT_EQ(s->meta_copy().issue, link7);
  EXPECT_EQ(core::db::SessionStore(db).get_session("s-1")->value().issue, link7);
  // This prompt names #8 alone, and the chat still stays linked to #7: an existing link is kept
  // even when no reference in the message matches it.
  ASSERT_TRUE(prompt("s-1", {it::TextBlock{"again"}, second}).ok());
  EXPECT_EQ(s->meta_copy().issue, link7);
  // Two prompts have carried three issue references by now (#7, #8 and #8 again), yet one link
  // event is logged.
  std::size_t links = 0;
  for (const auto& e : logged(s)) links += std::holds_alternative<ev::SessionIssue>(e.payload) ? 1 : 0;
  EXPECT_EQ(links, 1u);

  // A steer sends its text followed by the references' texts and logs the text and the references.
  ASSERT_TRUE(steer("s-1", "also this", {first}).ok());
  EXPECT_EQ(sent("steer").at(0), json::to_tree(adapters::ContentBlocks{it::TextBlock{"also this\n\nISSUE 7"}}));
  EXPECT_EQ(user_message(logged(s).back()), (adapters::ContentBlocks{it::TextBlock{"also this"}, first}));

  // Clearing the link is an event too; an unknown chat is refused.
  auto e = engine;
  auto cleared = run([e]() -> rt::awaitable<Result<void>> {
    auto op = e->chats().hub().set_issue("s-1", std::nullopt);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(s->meta_copy().issue);
  EXPECT_FALSE(core::db::SessionStore(db).get_session("s-1")->value().issue);
  auto unknown = run([e]() -> rt::awaitable<Result<void>> {
    auto op = e->chats().hub().set_issue("s-404", std::nullopt);
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(EngineError::from(unknown.error()).debug(), "NotFound(\"unknown session s-404\")");
}

TEST_F(TurnsTest, FileReferencesAreCheckedBeforeAnyHarnessStarts) {
  auto s = stored("s-1", "hang\n");
  const fs::path proj = dir.path() / "proj";
  fs::create_directories(proj / "src");
  // The space in the name shows that the path arrives quoted as one mention.
  qz::testing::write_file(proj / "src" / "a b.txt", "x");
  qz::testing::write_file(dir.path() / "secret.txt", "s");
  // The link lies inside the workspace and its target outside, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(dir.path() / "secret.txt", proj / "leak");
  struct Case {
    std::string path;
    std::string message_part;
  };
  // Three different checks refuse these: following the link, the form of the path (the file behind
  // "../secret.txt" does exist), and the lookup on disk.
  for (const Case& c : {Case{"leak", "file reference `leak` escapes the session workspace"},
                        Case{"../secret.txt", "must be a relative path without traversal"},
                        Case{"missing.txt", "missing.txt`: No such file or directory"}}) {
    auto r = prompt("s-1", {it::TextBlock{"read"}, it::FileReferenceBlock{proj.string(), c.path}});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(kind_of(r.error()), EngineError::Kind::InvalidParams) << c.path;
    EXPECT_NE(EngineError::from(r.error()).message.find(c.message_part), std::string::npos) << r.error().to_string();
  }
  // The file exists directly under the given folder, so what is refused here is the folder itself,
  // which is not the chat's workspace.
  auto other = prompt("s-1", {it::FileReferenceBlock{dir.path().string(), "secret.txt"}});
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().to_string().find("does not match session workspace"), std::string::npos);
  EXPECT_EQ(adapter->starts(), 0);
  EXPECT_FALSE(s->live_copy());
  EXPECT_TRUE(logged(s).empty());

  adapters::ContentBlocks content{it::TextBlock{"read"}, it::FileReferenceBlock{proj.string(), "src/a b.txt"}};
  ASSERT_TRUE(prompt("s-1", content).ok());
  // The harness gets the absolute path with links resolved, and the test's folder may itself lie
  // behind a link. The log keeps the relative reference as it was given.
  const std::string canonical = fs::canonical(proj / "src" / "a b.txt").string();
  EXPECT_EQ(sent("prompt").at(0),
            json::to_tree(adapters::ContentBlocks{it::TextBlock{"read"}, it::TextBlock{"@\"" + canonical + "\""}}));
  EXPECT_EQ(user_message(logged(s).at(0)), content);
}

TEST_F(TurnsTest, PromptWaitsForTheWorktreeSetupAndIsRefusedWhenItFailed) {
  auto s = stored("s-1", "hang\n");
  svc->setup_gate = std::make_shared<rt::Notify>();
  auto e = engine;
  // Spawned instead of run, because the prompt cannot finish until this test opens the gate.
  auto pending = spawn(ex(), [e]() -> rt::awaitable<Result<std::string>> {
    auto op = e->chats().turns().prompt("s-1", {it::TextBlock{"go"}});
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(eventually([&] { return svc->setup_waits.load() == 1; }));
  // Means something only after the wait above: the prompt is known to have reached the setup wait,
  // and still no harness has started.
  EXPECT_EQ(adapter->starts(), 0);
  {
    // The scope ends before the notify, so the woken wait() can take the lock and find the
    // failure.
    std::lock_guard g(svc->m);
    svc->setup_failure = "worktree setup failed; fix it and start the chat again\nnpm install exited with 1";
  }
  svc->setup_gate->notify_one();
  auto r = run([pending]() mutable -> rt::awaitable<Result<std::string>> {
    auto v = co_await pending.join();
    co_return v;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(EngineError::from(r.error()).kind, EngineError::Kind::Internal);
  EXPECT_EQ(EngineError::from(r.error()).message,
            "worktree setup failed; fix it and start the chat again\nnpm install exited with 1");
  EXPECT_EQ(adapter->starts(), 0);
  EXPECT_TRUE(logged(s).empty());
}

TEST_F(TurnsTest, RefusedInputLeavesNoTraceAndDoesNotHoldTheTurnLock) {
  auto s = stored("s-1", "skip_until steer\nhang\n");
  // Keeps title events out of the log, so the prompt accepted at the end leaves exactly one event.
  adapter->set_title(std::optional<std::string>());
  struct Case {
    std::string op;
    Error error;
    EngineError::Kind kind;
    std::string message;
  };
  using K = EngineError::Kind;
  // A plain error becomes Internal with its text unchanged, while Unsupported keeps its own kind
  // and names the operation.
  for (const Case& c : {Case{"prompt", Error("harness busy"), K::Internal, "harness busy"},
                        Case{"prompt", adapters::Unsupported{"prompt"}.error(), K::Unsupported,
                             "prompt is not supported by this adapter"},
                        Case{"steer", adapters::Unsupported{"steer"}.error(), K::Unsupported,
                             "steer is not supported by this adapter"}}) {
    adapter->fail(c.op, c.error);
    Result<void> r = ok();
    if (c.op == "prompt") {
      // The issue reference is there so that a refused prompt that linked the chat anyway would
      // show up in the check after the loop.
      auto p = prompt("s-1", {it::TextBlock{"hi"}, it::IssueReferenceBlock{}});
      if (!p.ok()) r = p.error();
    } else {
      r = steer("s-1", "hi");
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(EngineError::from(r.error()).kind, c.kind);
    EXPECT_EQ(EngineError::from(r.error()).message, c.message);
    adapter->heal(c.op);
  }
  EXPECT_TRUE(logged(s).empty());
  EXPECT_FALSE(s->meta_copy().issue);
  {
    std::lock_guard g(svc->m);
    EXPECT_TRUE(svc->resumed.empty());
  }
  // The refusals released the turn lock: the next prompt goes through.
  { EXPECT_FALSE(engine->chats().prompt_marks().contains("s-1")); }
  auto turn = prompt("s-1", {it::TextBlock{"hi"}});
  ASSERT_TRUE(turn.ok());
  // The script sends no turn events, so the user's message stands alone.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"item_completed"}));
  EXPECT_TRUE(engine->chats().prompt_marks().contains("s-1"));
}

TEST_F(TurnsTest, TitleSeedsAndFallbackTitles) {
  // Images give no seed text, and the ideographic space U+3000 counts as white space, so nothing
  // is left to title from.
  EXPECT_FALSE(turns::title_seed({it::ImageBlock{"image/png", "x"}, it::TextBlock{" \t\n\u3000"}}));
  EXPECT_EQ(turns::title_seed({it::TextBlock{"  "}, it::TextBlock{"\n  fix\t\tthe \r\n\n bug \u00a0 now  \n"}}),
            "fix the bug now");
  std::string long_text;
  // Each character takes two bytes in UTF-8. The seed is cut at 2000 characters, which is 4000
  // bytes here, so the limit does not count bytes.
  for (int i = 0; i < 2500; ++i) long_text += "\u00e9";
  auto seed = turns::title_seed({it::TextBlock{long_text}});
  ASSERT_TRUE(seed);
  EXPECT_EQ(text::scalar_count(*seed), 2000u);

  const std::string sixty(60, 'a');
  EXPECT_EQ(turns::fallback_title(sixty), sixty);
  EXPECT_EQ(turns::fallback_title(sixty + "b"), sixty + "\u2026");
  std::string wide;
  // 61 characters in 122 bytes: the first 60 are kept, which are the first 120 bytes, and the
  // ellipsis follows. A cut by bytes would keep only 30.
  for (int i = 0; i < 61; ++i) wide += "\u00e9";
  EXPECT_EQ(turns::fallback_title(wide), wide.substr(0, 120) + "\u2026");
}

TEST_F(TurnsTest, TitleTaskTitlesADefaultTitledChatOnce) {
  using rt::testing::LogCapture;
  struct Case {
    std::optional<Result<std::optional<std::string>>> answer;  // none: the adapter has no title generation
    std::vector<std::string> titles;
    std::size_t warnings;
  };
  const std::string seed = "please   fix the login page and the flaky test of the payments module quickly";
  // With its spaces collapsed the message has 75 characters, so the fallback is the first 60,
  // ending at "payments", plus an ellipsis.
  const std::string fallback =
      turns::fallback_title("please fix the login page and the flaky test of the payments module quickly");
  const std::vector<Case> cases{
      {std::nullopt, {fallback}, 0},
      {Result<std::optional<std::string>>(Error("model overloaded")), {fallback}, 1},
      {Result<std::optional<std::string>>(std::optional<std::string>("  Login fixes \n")), {"Login fixes"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The capture is shared, so it is emptied to count the warnings of one case at a time.
    LogCapture::get().clear();
    const std::string id = "s-" + std::to_string(++n);
    auto s = stored(id, "hang\n");
    if (c.answer) adapter->set_title(*c.answer);
    ASSERT_TRUE(prompt(id, {it::TextBlock{seed}}).ok());
    // The record changes after the log: wait for the record.
    ASSERT_TRUE(eventually([&] { return s->meta_copy().title != "proj"; })) << id;
    EXPECT_EQ(titles(s), c.titles) << id;
    EXPECT_EQ(s->meta_copy().title, c.titles[0]);
    EXPECT_EQ(adapter->title_seeds(),
              std::vector<std::string>{"please fix the login page and the flaky test of the payments module quickly"});
    EXPECT_EQ(LogCapture::get().count({"title generation failed; titling from the message"}), c.warnings) << id;
    // Titled now: the next prompt asks for no title.
    ASSERT_TRUE(prompt(id, {it::TextBlock{"more"}}).ok());
    EXPECT_EQ(adapter->title_seeds().size(), 1u);
  }

  // No title from the harness: the chat keeps its default title. Blank text, or a title of the chat's
  // own: no title task at all.
  auto none = stored("s-none", "hang\n");
  adapter->set_title(std::optional<std::string>());
  ASSERT_TRUE(prompt("s-none", {it::TextBlock{"name me"}}).ok());
  ASSERT_TRUE(eventually([&] { return adapter->title_seeds().size() == 1; }));
  auto blank = stored("s-blank", "hang\n");
  ASSERT_TRUE(prompt("s-blank", {it::TextBlock{"   "}, it::ImageBlock{"image/png", "x"}}).ok());
  auto own = stored("s-own", "hang\n");
  own->update_meta([&](auto& m) { m.title = "My own title"; });
  ASSERT_TRUE(prompt("s-own", {it::TextBlock{"name me"}}).ok());
  // Lets background work run first; without it, a title task that was wrongly started might not
  // have shown itself yet.
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  // By now this is the adapter of s-own. The other two chats are checked through their logs.
  EXPECT_TRUE(adapter->title_seeds().empty());
  EXPECT_TRUE(titles(none).empty());
  EXPECT_TRUE(titles(blank).empty());
  EXPECT_TRUE(titles(own).empty());
}

TEST_F(TurnsTest, SteerSendsItsTextUnchangedAndStartsNoTitle) {
  auto s = stored("s-1", "hang\n");
  ASSERT_TRUE(steer("s-1", "  go on, with \"quotes\"\n").ok());
  EXPECT_EQ(sent("steer").at(0), json::to_tree(adapters::ContentBlocks{it::TextBlock{"  go on, with \"quotes\"\n"}}));
  EXPECT_EQ(user_message(logged(s).at(0)), (adapters::ContentBlocks{it::TextBlock{"  go on, with \"quotes\"\n"}}));
  run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_TRUE(adapter->title_seeds().empty());

  // A chat whose harness session id was never stored cannot be brought live to be steered.
  auto lost = load("s-2");
  lost->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::codex; });
  auto r = steer("s-2", "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(EngineError::from(r.error()).kind, EngineError::Kind::Unsupported);
  EXPECT_NE(r.error().to_string().find("cannot resume Codex session s-2: no harness session id was persisted"),
            std::string::npos);
  EXPECT_TRUE(logged(lost).empty());
}

TEST_F(TurnsTest, UnknownSessionsAreRefused) {
  auto p = prompt("s-x", {it::TextBlock{"hi"}});
  auto st = steer("s-x", "hi");
  auto in = interrupt("s-x", false);
  for (const Error* e : {&p.error(), &st.error(), &in.error()})
    EXPECT_EQ(EngineError::from(*e).debug(), "NotFound(\"unknown session s-x\")");
}

TEST_F(TurnsTest, InterruptNeverStartsAHarnessAndNeverWaitsForTheTurnLock) {
  auto s = stored("s-1", "hang\n");
  // The chat could be resumed, since stored() gave it a harness id, but an interrupt reports the
  // missing process instead of starting one.
  auto r = interrupt("s-1", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(EngineError::from(r.error()).kind, EngineError::Kind::NoLiveProcess);
  EXPECT_EQ(EngineError::from(r.error()).message, "session s-1 has no live process (send a message to resume it)");
  EXPECT_EQ(adapter->starts(), 0);

  go_live("s-1", s, "hang\n");
  // The guard is handed out of the coroutine, so the test itself keeps the turn lock until
  // held.unlock().
  auto held = run([s]() -> rt::awaitable<rt::MutexGuard> {
    auto g = co_await s->hold_turn();
    co_return g;
  });
  auto e = engine;
  auto waiting = spawn(ex(), [e]() -> rt::awaitable<Result<std::string>> {
    auto op = e->chats().turns().prompt("s-1", {it::TextBlock{"wait"}});
    auto r = co_await std::move(op);
    co_return r;
  });
  // The lock is still held here. An interrupt that waited for it would never return, and the test
  // would hang.
  ASSERT_TRUE(interrupt("s-1", true).ok());
  EXPECT_EQ(sent("interrupt"), std::vector<json::Value>{json::Value(true)});
  EXPECT_TRUE(sent("prompt").empty());
  // Has to come before the join below, because the spawned prompt cannot finish while the lock is
  // held.
  held.unlock();
  auto turn = run([waiting]() mutable -> rt::awaitable<Result<std::string>> {
    auto v = co_await waiting.join();
    co_return v;
  });
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(sent("prompt").size(), 1u);

  // The chat is live now, so this refusal comes from the adapter and not from a missing process.
  adapter->fail("interrupt", adapters::Unsupported{"interrupt"}.error());
  auto refused = interrupt("s-1", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(EngineError::from(refused.error()).debug(), "Unsupported(\"interrupt is not supported by this adapter\")");
}

}  // namespace
}  // namespace qz::engine::testing
