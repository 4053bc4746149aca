// The chat-setting methods, the approval mode with its backlog, archive and delete, each sent as a request
// line over a real socket to a connection served by the method table, with chats whose harnesses are the scripted
// fake harness.

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/sql_beside.hpp"
#include "core/paths.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/rpc/session/settings.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
namespace ap = protocol::approvals;
using json::Value;
using server::testing::Client;

// Chats resume on the fake harness the test set last.
struct ResumingServices : HarnessPort {
  // Null until a test sets it, and adapter_for() answers with an error until then. The test holds
  // the same object, so it can read what the engine sent to it.
  std::shared_ptr<FakeAdapter> adapter;
  // Looks at `adapter` when the engine asks, not when the engine is made, so a script set later in
  // the test is the one the next start gets. The harness and the environment asked for make no
  // difference.
  rt::awaitable<Result<AdapterGrant>> adapter_for(protocol::ids::Harness, EnvPairs) override {
    if (!adapter) co_return Error("no harness for this test");
    co_return AdapterGrant{adapter, nullptr};
  }
};

// One engine over a database file in the temp dir, and one client connected to it. A test sends a
// request with answer() and then compares the places a setting lives in: the loaded chat
// (meta_copy), the stored row (row), the event log (logged) and the list version that list waiters
// watch.
class SessionSettingsTest : public EngineTest {
 protected:
  // The order matters: the ports need the harness service before the engine is created, and
  // serve() needs both the engine and the database, so the client comes last.
  SessionSettingsTest() {
    svc = std::make_shared<ResumingServices>();
    ports.harness = svc;
    db = *core::db::Db::open(dir.path() / "settings.sqlite3");
    db_path = dir.path() / "settings.sqlite3";
    Engine::Options options;
    // Read at each call, so a test can set wall_ms long after the engine was created and still
    // move its clock.
    options.wall_clock_ms = [this] {
      const std::uint64_t set = wall_ms.load();
      return set != 0 ? set : core::now_ms();
    };
    engine = *Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports), std::move(options));
    fs::create_directories(dir.path() / "proj");
    client.emplace(serve());
  }
  // Drops the client's end first, while the engine and the other members that the connection uses
  // are still there.
  ~SessionSettingsTest() override { client.reset(); }

  // A connection served by the real method table, plus "test.subscribe", which subscribes the connection to
  // params.session_id as subscription "sub-1".
  Client serve() {
    // fds[1] becomes the daemon's end, split into a reader and a writer; fds[0] is handed to the
    // test's client.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    server::ConnOptions o;
    // Takes just the one extra method out; any other request goes on to the real dispatch(), so
    // the tests meet the same handlers and errors as a client would.
    o.dispatch = [](wire::Request req, rpc::RequestCtx ctx) -> rt::awaitable<wire::Response> {
      if (req.method == "test.subscribe") {
        // Registered with this connection's own id and sender, so that a "detached" notification
        // comes back on the socket the test reads.
        ctx.engine()->subs()->register_subscription("sub-1", req.params["session_id"].get<std::string>(), false,
                                                    ctx.conn->conn_id, ctx.conn->tx);
        wire::Response out;
        out.id = req.id;
        out.result = Value::object();
        co_return out;
      }
      auto op = rpc::dispatch(std::move(req), std::move(ctx));
      auto out = co_await std::move(op);
      co_return out;
    };
    handler = spawn(ex(), server::handle_connection("host-1", std::move(r), std::move(w),
                                                    rpc::testing::served_ptr(engine, db), {}, std::move(o)));
    return Client(fds[0]);
  }

  // The reply to one request line; notifications that come before it are kept in `notes`.
  Value call(const std::string& method, const std::string& params) {
    // Ids rise with each call, so a reply can't be mistaken for that of an earlier request.
    const std::string id = std::to_string(++ids);
    EXPECT_TRUE(client->send(R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}\n"));
    for (;;) {
      Value v = client->reply();
      // Null means that no reply came; returning it lets the caller's comparison fail instead of
      // looping forever.
      if (v.is_null()) return v;
      if (v.contains("id") && v["id"] == std::stoi(id)) return v;
      notes.push_back(std::move(v));
    }
  }
  // The reply of a method that succeeds with nothing to tell. Its id is 0 to match what answer()
  // puts in.
  static Value done() { return Value{{"id", 0}, {"result", Value::object()}}; }
  // Sets the id of the reply to 0, so that expected replies don't depend on how many requests the
  // test has sent before.
  Value answer(const std::string& method, const std::string& params) {
    Value v = call(method, params);
    if (v.contains("id")) v["id"] = 0;
    return v;
  }
  // The expected error reply, with id 0 as answer() leaves it.
  static Value failure(std::int64_t code, const std::string& message) {
    return server::testing::error_reply(0, code, message);
  }

  // A stored chat that resumes as a fake harness playing `script_text`.
  SessionPtr resumable(const std::string& id, const std::string& script_text, std::string mode = "ask") {
    auto s = load(id, std::move(mode));
    // Written straight to the row: the harness's own session id is what a stopped chat is resumed
    // by. For "s-1" it is "h-s-1".
    EXPECT_TRUE(core::db::SessionStore(db).set_harness_session_id(id, "h-" + id).ok());
    // A new adapter each time, so its starts and sent lines are counted from nothing.
    svc->adapter = std::make_shared<FakeAdapter>(ex(), script(script_text));
    // The engine starts chats on svc->adapter, while sent_ops() reads `adapter`; both must be the
    // same object or a test would look at the wrong harness.
    adapter = svc->adapter;
    return s;
  }

  // Reads the row from the database again, so it shows what was stored and not what the loaded
  // chat remembers. A missing row fails the test and gives back an empty record, which keeps the
  // optional from being read while empty.
  protocol::session::SessionMeta row(const std::string& id) {
    auto r = core::db::SessionStore(db).get_session(id);
    EXPECT_TRUE(r.ok() && *r);
    return r.ok() && *r ? **r : protocol::session::SessionMeta{};
  }

  // For results that arrive from the engine's own threads: looks every 2 ms, for up to 20 seconds,
  // and returns as soon as the condition holds.
  template <class Pred>
  bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more look after the deadline, since the condition may have come true during the last
    // sleep.
    return pred();
  }

  std::size_t pending_of(const std::string& session) {
    // The filter takes everything, so orphaned approvals and interactions count as well, not just
    // those that "auto" would answer.
    return engine->approvals().book().of_chat(session, [](const auto&, bool) { return true; }).size();
  }

  // Until the chat has `n` approvals pending and the hub is done with the event that raised the last: the
  // approval is recorded before that event's list change, and the hub holds the chat's event lock for both.
  void until_pending(const SessionPtr& s, std::size_t n) {
    // A failed ASSERT leaves only this helper; the test that called it runs on, already marked as
    // failed.
    ASSERT_TRUE(eventually([&] { return pending_of(s->meta_copy().id) == n; }));
    run([s]() -> rt::awaitable<void> { auto guard = co_await s->hold_events(); });
  }

  // The lines sent to the chat's harness whose "op" is `op`.
  std::vector<Value> sent_ops(const std::string& op) {
    // In the order sent. Without an adapter the list is empty, so a test may ask before any
    // harness was set.
    std::vector<Value> out;
    if (!adapter) return out;
    for (const auto& l : adapter->sent()) {
      Value v = Value::parse(l);
      if (v["op"] == op) out.push_back(std::move(v));
    }
    return out;
  }

  // Makes every later write to the session table fail, from a second connection to the same file.
  void refuse_session_writes() {
    // The trigger is kept in the database file, so it also binds the engine's connection. It stops
    // UPDATE alone: reading, inserting and deleting still work. Its text is what a test looks for
    // in the error that reaches the client.
    EXPECT_TRUE(qz::testing::sql_beside(db_path, "CREATE TRIGGER refuse_writes BEFORE UPDATE ON session "
                                                 "BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END;"));
  }

  // The same object as ports.harness, kept under its own type so that tests can swap the adapter.
  std::shared_ptr<ResumingServices> svc;
  fs::path db_path;
  std::atomic<std::uint64_t> wall_ms{0};  // the engine's wall clock while set; 0: the system's
  rt::JoinHandle<void> handler;
  // Optional because it can't be made until the constructor has an engine to serve, and so that
  // the destructor can drop it early.
  std::optional<Client> client;
  // Notifications that call() met while waiting for a reply. Nothing empties it, so a test looks
  // here first and reads from the socket only when it is empty.
  std::vector<Value> notes;
  int ids = 0;
};

TEST_F(SessionSettingsTest, TitleIsTrimmedLoggedAndStored) {
  auto s = load("s-1");
  EXPECT_EQ(answer("session.set_title", R"({"session_id":"s-1","title":" \u3000 Fix the parser\t\n"})"), done());
  EXPECT_EQ(s->meta_copy().title, "Fix the parser");
  EXPECT_EQ(row("s-1").title, "Fix the parser");
  auto log = logged(s);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].payload, ev::EventPayload(ev::SessionTitle{"Fix the parser"}));

  // Blank is judged after trimming: a space, a tab and a space leave nothing.
  EXPECT_EQ(answer("session.set_title", R"({"session_id":"s-1","title":" \t "})"),
            failure(-32602, "a title can't be blank"));
  EXPECT_EQ(answer("session.set_title", R"({"session_id":"s-9","title":"x"})"), failure(-32001, "unknown session s-9"));
  EXPECT_EQ(answer("session.set_title", R"({"session_id":"s-1"})"),
            failure(-32602, "invalid params: missing field `title`"));
  // Still the one event from the first call: none of the refused requests may reach the log.
  EXPECT_EQ(logged(s).size(), 1u);
}

TEST_F(SessionSettingsTest, ModelAndEffortGoOnlyToARunningHarness) {
  // The chat could be resumed, so the refusals that follow are a choice of these methods and not a
  // lack of anything to start.
  auto s = resumable("s-1", "hang\n");
  // A stopped chat is not started for them.
  for (const char* method : {"session.set_model", "session.set_effort"}) {
    std::string key = std::string(method) == "session.set_model" ? "model" : "effort";
    EXPECT_EQ(answer(method, R"({"session_id":"s-1",")" + key + R"(":"x"})"),
              failure(-32002, "session s-1 has no live process (send a message to resume it)"));
  }
  EXPECT_FALSE(s->live_copy());
  // The harness was never started, not even for a moment, which live_copy() alone would not show.
  EXPECT_EQ(adapter->starts(), 0);

  go_live("s-1", s, "hang\n");
  EXPECT_EQ(answer("session.set_model", R"({"session_id":"s-1","model":"fake-2"})"), done());
  EXPECT_EQ(answer("session.set_effort", R"({"session_id":"s-1","effort":"high"})"), done());
  ASSERT_EQ(sent_ops("set_model").size(), 1u);
  EXPECT_EQ(sent_ops("set_model")[0]["content"], "fake-2");
  ASSERT_EQ(sent_ops("set_effort").size(), 1u);
  EXPECT_EQ(sent_ops("set_effort")[0]["content"], "high");
  // The handler records nothing itself.
  EXPECT_TRUE(logged(s).empty());

  // The two ways an adapter can fail give different codes: an operation it doesn't support is
  // -32004 with a fixed text, any other failure is -32000 and carries the adapter's own words.
  adapter->fail("set_model", adapters::Unsupported{"set_model"}.error());
  EXPECT_EQ(answer("session.set_model", R"({"session_id":"s-1","model":"m"})"),
            failure(-32004, "set_model is not supported by this adapter"));
  adapter->fail("set_effort", "pipe closed");
  Value broken = answer("session.set_effort", R"({"session_id":"s-1","effort":"low"})");
  EXPECT_EQ(broken["error"]["code"], -32000);
  EXPECT_NE(broken["error"]["message"].get<std::string>().find("pipe closed"), std::string::npos) << broken;
}

TEST_F(SessionSettingsTest, GoalResumesTheChatAndLogsTheUsersLineFirst) {
  auto s = resumable("s-1", "hang\n");
  EXPECT_EQ(answer("session.set_goal", R"({"session_id":"s-1","objective":"  ship it \n"})"), done());
  // Unlike the model and the effort, a goal starts a stopped chat.
  EXPECT_TRUE(s->live_copy());
  ASSERT_EQ(sent_ops("set_goal").size(), 1u);
  EXPECT_EQ(sent_ops("set_goal")[0]["content"], "ship it");
  EXPECT_EQ(answer("session.clear_goal", R"({"session_id":"s-1"})"), done());
  EXPECT_EQ(sent_ops("clear_goal").size(), 1u);

  // An adapter without goals leaves the logged line and answers with the operation's name.
  adapter->fail("set_goal", adapters::Unsupported{"set_goal"}.error());
  EXPECT_EQ(answer("session.set_goal", R"({"session_id":"s-1","objective":"again"})"),
            failure(-32004, "set_goal is not supported by this adapter"));

  // Gathers the text of each user message in the log. Other kinds of events are passed over, but a
  // completed item that isn't a user message fails the test.
  std::vector<std::string> users;
  for (const auto& e : logged(s)) {
    const auto* done_item = std::get_if<ev::ItemCompleted>(&e.payload);
    if (!done_item) continue;
    const auto* user = std::get_if<protocol::items::UserMessage>(&done_item->payload);
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->content.size(), 1u);
    users.push_back(std::get<protocol::items::TextBlock>(user->content[0]).text);
  }
  // "/goal again" is there although the adapter refused it: the line is logged before the harness
  // is asked. The first shows the trimmed text, and clearing has a line of its own.
  EXPECT_EQ(users, (std::vector<std::string>{"/goal ship it", "/goal clear", "/goal again"}));

  EXPECT_EQ(answer("session.set_goal", R"({"session_id":"s-1","objective":" "})"),
            failure(-32602, "a goal needs an objective"));
  EXPECT_EQ(answer("session.clear_goal", R"({"session_id":"s-2"})"), failure(-32001, "unknown session s-2"));
}

TEST_F(SessionSettingsTest, IssueLinkKeepsThePullRequestOfTheSameIssue) {
  auto s = load("s-1");
  // The link that each case starts from, the only one here that carries a pull request.
  const std::string linked =
      R"({"provider":"github","key":"o/r#7","url":"u","title":"Bug","pr":{"number":9,"url":"p","state":"open"}})";
  struct Case {
    const char* name;
    std::string issue;
    bool keeps_pr;
  };
  // Both the provider and the key must match to count as the same issue: the last case has the
  // same key "o/r#7" under another provider and loses the pull request.
  const Case cases[] = {
      {"same issue, no pr", R"({"provider":"github","key":"o/r#7","url":"u2","title":"Bug!"})", true},
      {"other key", R"({"provider":"github","key":"o/r#8","url":"u","title":"Bug"})", false},
      {"other provider", R"({"provider":"linear","key":"o/r#7","url":"u","title":"Bug"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Linked anew for each case, since the case before may have dropped the pull request.
    ASSERT_EQ(answer("session.set_issue", R"({"session_id":"s-1","issue":)" + linked + "}"), done());
    ASSERT_TRUE(s->meta_copy().issue && s->meta_copy().issue->pr);
    EXPECT_EQ(answer("session.set_issue", R"({"session_id":"s-1","issue":)" + c.issue + "}"), done());
    auto now = s->meta_copy().issue;
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pr.has_value(), c.keeps_pr);
    // Only the pull request is carried over; the other fields come from the new link, so "u" gives
    // way to "u2".
    if (c.keeps_pr) { EXPECT_EQ(now->url, "u2"); }
    EXPECT_EQ(row("s-1").issue, now);
  }
  // An explicit null takes the link away, pull request included, in memory and in the row.
  EXPECT_EQ(answer("session.set_issue", R"({"session_id":"s-1","issue":null})"), done());
  EXPECT_FALSE(s->meta_copy().issue);
  EXPECT_FALSE(row("s-1").issue);
  // The missing `issue` isn't what is complained about; the unknown chat is.
  EXPECT_EQ(answer("session.set_issue", R"({"session_id":"s-3"})"), failure(-32001, "unknown session s-3"));
}

TEST_F(SessionSettingsTest, ViewerFlagsReachRowRecordAndListWaiters) {
  auto s = load("s-1");
  auto version = engine->subs()->list_version();
  // The time is the client's and is stored as given, not replaced with the daemon's clock.
  EXPECT_EQ(answer("session.set_hidden", R"({"session_id":"s-1","hidden":true,"hidden_at":1234})"), done());
  EXPECT_EQ(s->meta_copy().hidden_at, 1234u);
  EXPECT_EQ(row("s-1").hidden_at, 1234u);
  EXPECT_EQ(answer("session.set_hidden", R"({"session_id":"s-1","hidden":false})"), done());
  EXPECT_FALSE(row("s-1").hidden_at);
  // Refused and not ignored, and it must leave the list version alone, as the count further down
  // shows.
  EXPECT_EQ(answer("session.set_hidden", R"({"session_id":"s-1","hidden":false,"hidden_at":5})"),
            failure(-32602, "hidden_at is only meaningful with hidden: true"));

  EXPECT_EQ(answer("session.set_pinned", R"({"session_id":"s-1","pinned":true})"), done());
  // The request gives no time for a pin, so the test can only check that one was stored.
  EXPECT_TRUE(row("s-1").pinned_at);
  EXPECT_EQ(answer("session.set_pinned", R"({"session_id":"s-1","pinned":false})"), done());
  EXPECT_FALSE(row("s-1").pinned_at);
  EXPECT_FALSE(s->meta_copy().pinned_at);

  EXPECT_EQ(answer("session.set_last_seen", R"({"session_id":"s-1","seq":42})"), done());
  EXPECT_EQ(row("s-1").last_seen_seq, 42u);
  EXPECT_EQ(s->meta_copy().last_seen_seq, 42u);
  // Five requests succeeded: hide, show, pin, unpin and last seen. Each counts once, and the
  // refused one in between adds nothing.
  EXPECT_EQ(engine->subs()->list_version(), version + 5);

  for (const char* method : {"session.set_hidden", "session.set_pinned"}) {
    std::string key = std::string(method) == "session.set_hidden" ? "hidden" : "pinned";
    EXPECT_EQ(answer(method, R"({"session_id":"s-2",")" + key + R"(":true})"), failure(-32001, "unknown session s-2"));
  }
  // The sequence number is unsigned, so -1 is refused as a bad parameter and can't wrap round to a
  // huge value.
  EXPECT_EQ(answer("session.set_last_seen", R"({"session_id":"s-1","seq":-1})")["error"]["code"], -32602);
}

TEST_F(SessionSettingsTest, AccountSwitchGoesThroughTheEngine) {
  load("s-1");
  // No account store on this gateway: only the default sign-in exists, so a named account is unknown.
  Value r = answer("session.switch_account", R"({"session_id":"s-1","account":"work","continue":true})");
  EXPECT_EQ(r, failure(-32602, "no account `work` for `claude`"));
  // Both the chat and the account are unknown here; the answer names the chat, so it is looked up
  // first.
  EXPECT_EQ(answer("session.switch_account", R"({"session_id":"s-2","account":"work"})"),
            failure(-32001, "unknown session s-2"));
  EXPECT_EQ(answer("session.switch_account", R"({"session_id":"s-1"})"),
            failure(-32602, "invalid params: missing field `account`"));
}

TEST_F(SessionSettingsTest, LimitContinueSetsTheResumeTime) {
  auto s = load("s-1");
  const std::uint64_t now = 1'700'000'000'000;
  // A fixed clock, so that the resume times below can be compared exactly.
  wall_ms = now;
  // Before any limit event there is no wait to continue, and the switch can't create one.
  EXPECT_EQ(answer("session.set_limit_continue", R"({"session_id":"s-1","enabled":true})"),
            failure(-32602, "session s-1 isn't waiting on a limit"));

  struct Case {
    std::optional<std::uint64_t> resets_at;
    std::uint32_t attempts;
    bool enabled;
    std::optional<std::uint64_t> resume_at;
  };
  // A reset still ahead is used with 30 seconds added: 3'600'000 gives 3'630'000. With no reset,
  // or one already past, the delay grows with the attempts: 900'000 at 0 and 7'200'000 at 3, which
  // is 900'000 doubled three times. Five doublings would be 28'800'000, so the cap of 21'600'000
  // holds there, and still at 40. Switched off, there is no resume time.
  const Case cases[] = {
      {now + 3'600'000, 0, true, now + 3'630'000}, {std::nullopt, 0, true, now + 900'000},
      {now - 1, 3, true, now + 7'200'000},         {std::nullopt, 5, true, now + 21'600'000},
      {std::nullopt, 40, true, now + 21'600'000},  {now + 3'600'000, 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    protocol::usage::LimitWait wait;
    wait.resets_at_ms = c.resets_at;
    wait.attempts = c.attempts;
    // Raises the limit as an event, which gives the chat a fresh wait with no resume time left
    // from the case before.
    hub(s, ev::SessionLimit{wait});
    EXPECT_EQ(answer("session.set_limit_continue",
                     std::string(R"({"session_id":"s-1","enabled":)") + (c.enabled ? "true" : "false") + "}"),
              done());
    auto got = s->meta_copy().limit_wait;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->resume_at_ms, c.resume_at) << c.attempts;
    // With the expected resume time filled in, the whole record must match: the reset time and the
    // attempts may not change.
    wait.resume_at_ms = c.resume_at;
    EXPECT_EQ(*got, wait);
    EXPECT_EQ(logged(s).back().payload, ev::EventPayload(ev::SessionLimit{wait}));
  }
}

// A harness that raises one approval of every kind, then waits.
std::string raising_script(const std::string& session) {
  // Makes one "send" line for the fake harness, holding the event as JSON. The request must name
  // the chat that plays the script, or the approval would be counted for another one.
  auto line = [&](std::string id, ap::ApprovalSubject subject) {
    ap::ApprovalRequest r;
    r.id = std::move(id);
    r.session = session;
    r.turn = "t-1";
    r.subject = std::move(subject);
    ev::EventPayload p = ev::ApprovalRequested{r};
    return "send " + json::to_text(p) + "\n";
  };
  // A command, a file write and a tool, which "auto" may answer, and a question, which only the
  // user can. "hang" keeps the harness running, so that answers still have somewhere to go.
  return line("a-cmd", ap::CommandSubject{{"rm", "x"}, "/"}) +
         line("a-write", ap::FileWriteSubject{"f", protocol::items::UnifiedDiff{"-a\n+b", false}}) +
         line("a-tool", ap::ToolSubject{"fetch", Value::object()}) +
         line("a-ask", ap::QuestionSubject{"Which?", {"a", "b"}}) + "hang\n";
}

TEST_F(SessionSettingsTest, AutoAnswersTheChatsWaitingCommandsWritesAndTools) {
  auto s = load("s-1");
  go_live("s-1", s, raising_script("s-1"));
  // All four must be in the book before the mode changes; one that came later would not be part of
  // the backlog.
  until_pending(s, 4);
  {
    // An interaction of this chat, an orphaned command of this chat and another chat's command stay.
    ap::ApprovalRequest form{"a-form", "s-1", "t-1", ap::InteractionSubject{}, {}, {}, {}};
    // Put straight into the book, as the script raises no interaction. With the orphaned one it
    // makes six pending for this chat.
    engine->approvals().book().put(form);
    ap::ApprovalRequest old{"a-old", "s-1", "t-0", ap::CommandSubject{{"ls"}, "/"}, {}, {}, {}};
    engine->approvals().book().put_orphaned(old);
    ap::ApprovalRequest other{"a-other", "s-2", "t-1", ap::CommandSubject{{"ls"}, "/"}, {}, {}, {}};
    engine->approvals().book().put(other);
  }
  // The book's order isn't part of the rule, so the ids are sorted before comparing.
  auto backlog = engine->approvals().auto_answerable("s-1");
  std::sort(backlog.begin(), backlog.end());
  EXPECT_EQ(backlog, (std::vector<std::string>{"a-cmd", "a-tool", "a-write"}));

  // "ask" answers nothing, even when set again.
  auto version = engine->subs()->list_version();
  // Setting the mode it already has still succeeds and still counts as a list change, but sends
  // nothing to the harness.
  EXPECT_EQ(answer("session.set_approval_mode", R"({"session_id":"s-1","mode":"ask"})"), done());
  EXPECT_EQ(engine->subs()->list_version(), version + 1);
  EXPECT_TRUE(sent_ops("respond").empty());

  EXPECT_EQ(answer("session.set_approval_mode", R"({"session_id":"s-1","mode":"auto"})"), done());
  EXPECT_EQ(s->meta_copy().approval_mode, "auto");
  EXPECT_EQ(row("s-1").approval_mode, "auto");
  EXPECT_EQ(engine->subs()->list_version(), version + 2);
  std::vector<std::string> answered;
  // Read without waiting: the answers must have gone to the harness before the reply to the
  // request.
  for (const auto& r : sent_ops("respond")) {
    answered.push_back(r["content"]["id"].get<std::string>());
    // Allowed once only: turning "auto" on leaves no lasting permission with the harness.
    EXPECT_EQ(r["content"]["decision"], json::to_tree(ap::ApprovalDecision(ap::Allow{ap::OnceScope{}, std::nullopt})))
        << r;
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"a-cmd", "a-tool", "a-write"}));
  // Answered requests stay pending until the harness resolves them.
  EXPECT_EQ(pending_of("s-1"), 6u);
}

TEST_F(SessionSettingsTest, AutoKeepsGoingPastAnApprovalThatCannotBeAnswered) {
  auto s = load("s-1");
  go_live("s-1", s, raising_script("s-1"));
  until_pending(s, 4);
  // From here on the adapter refuses each answer, while the chat itself stays live.
  adapter->fail("respond", "pipe closed");
  // The capture is shared by the whole test program, so earlier lines are dropped before counting.
  rt::testing::LogCapture::get().clear();
  EXPECT_EQ(answer("session.set_approval_mode", R"({"session_id":"s-1","mode":"auto"})"), done());
  // Three lines, for the command, the write and the tool: the first failure didn't end the loop.
  // The request still succeeds, because the mode itself was stored.
  EXPECT_EQ(rt::testing::LogCapture::get().count({"auto-resolving backlog approval failed", "pipe closed"}), 3u);
  EXPECT_EQ(s->meta_copy().approval_mode, "auto");
}

TEST_F(SessionSettingsTest, ApprovalModeRefusalsChangeNothing) {
  auto s = load("s-1");
  // The mode is compared as it stands, with neither case folded nor blanks trimmed. It is also
  // checked before the chat: for the unknown s-9, "never" is answered with the mode's error and
  // "auto" with the chat's.
  const std::pair<const char*, Value> cases[] = {
      {R"({"session_id":"s-1","mode":"AUTO"})",
       failure(-32602, "approval_mode must be \"auto\" or \"ask\", got `AUTO`")},
      {R"({"session_id":"s-1","mode":" auto"})",
       failure(-32602, "approval_mode must be \"auto\" or \"ask\", got ` auto`")},
      {R"({"session_id":"s-1","mode":""})", failure(-32602, "approval_mode must be \"auto\" or \"ask\", got ``")},
      {R"({"session_id":"s-9","mode":"auto"})", failure(-32001, "unknown session s-9")},
      {R"({"session_id":"s-9","mode":"never"})",
       failure(-32602, "approval_mode must be \"auto\" or \"ask\", got `never`")},
      {R"({"session_id":"s-1"})", failure(-32602, "invalid params: missing field `mode`")},
  };
  auto version = engine->subs()->list_version();
  for (const auto& [params, want] : cases) EXPECT_EQ(answer("session.set_approval_mode", params), want) << params;
  EXPECT_EQ(s->meta_copy().approval_mode, "ask");
  // No refusal may wake the clients that wait for list changes.
  EXPECT_EQ(engine->subs()->list_version(), version);
}

// The mode decides whether commands run without asking: one that cannot be stored is refused, and neither
// memory nor a restart may see it.
TEST_F(SessionSettingsTest, ApprovalModeThatCannotBeStoredIsRefused) {
  {
    SCOPED_TRACE("the database refuses the write");
    auto s = load("s-1");
    go_live("s-1", s, raising_script("s-1"));
    until_pending(s, 4);
    // Set up only after the approvals have arrived, so that the chat's own updates until then go
    // through.
    refuse_session_writes();
    auto version = engine->subs()->list_version();
    Value r = answer("session.set_approval_mode", R"({"session_id":"s-1","mode":"auto"})");
    EXPECT_EQ(r["error"]["code"], -32000) << r;
    // The error has to say both what was being stored and why the database refused it.
    EXPECT_NE(r["error"]["message"].get<std::string>().find("storing the approval mode"), std::string::npos) << r;
    EXPECT_NE(r["error"]["message"].get<std::string>().find("the disk refused the write"), std::string::npos) << r;
    // Memory must not run ahead of the row: a chat that worked as "auto" here would be back to
    // "ask" after a restart.
    EXPECT_EQ(s->meta_copy().approval_mode, "ask");
    EXPECT_EQ(row("s-1").approval_mode, "ask");
    // Three approvals could have been answered, so this shows that the backlog is left alone until
    // the mode is stored.
    EXPECT_TRUE(sent_ops("respond").empty());
    EXPECT_EQ(engine->subs()->list_version(), version);
  }
  {
    SCOPED_TRACE("the row is gone");
    auto s = load("s-2", "auto");
    // The chat stays loaded while its row goes. An UPDATE that matches no row is no error in SQL,
    // so the handler has to notice it by itself.
    ASSERT_TRUE(core::db::SessionStore(db).delete_session("s-2").ok());
    Value r = answer("session.set_approval_mode", R"({"session_id":"s-2","mode":"ask"})");
    EXPECT_EQ(r, failure(-32000, "storing the approval mode: the chat's row is gone"));
    // The refusal holds in this direction too: the chat keeps "auto" although "ask" was wanted.
    EXPECT_EQ(s->meta_copy().approval_mode, "auto");
  }
}

TEST_F(SessionSettingsTest, ArchiveUnloadsTheChatAndTellsSubscribers) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");
  // Subscribed before archiving, so that there is someone to tell.
  ASSERT_EQ(answer("test.subscribe", R"({"session_id":"s-1"})"), done());
  EXPECT_EQ(answer("session.archive", R"({"session_id":"s-1"})"), done());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  EXPECT_TRUE(row("s-1").archived);
  // Still the one start from go_live(): archiving must not resume the chat on its way out.
  EXPECT_EQ(adapter->starts(), 1);
  // The test's own pointer keeps the object alive after it left the table, so the harness can be
  // seen to be gone.
  EXPECT_FALSE(s->live_copy());
  // Row, folder and log stay.
  EXPECT_TRUE(fs::exists(engine->chats().table().session_dir("s-1") / "events.jsonl"));
  // The notification may come before the reply, and then call() has kept it, or after it, and then
  // it is read now.
  if (notes.empty()) notes.push_back(client->reply());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            Value::parse(R"({"method":"detached","params":{"subscription_id":"sub-1","reason":"session_gone"}})"));
  // The row is still stored, but an archived chat is no longer loaded, and these methods answer
  // for it as for one that never was.
  EXPECT_EQ(answer("session.archive", R"({"session_id":"s-1"})"), failure(-32001, "unknown session s-1"));
  EXPECT_EQ(answer("session.set_title", R"({"session_id":"s-1","title":"x"})"), failure(-32001, "unknown session s-1"));
}

TEST_F(SessionSettingsTest, DeleteRemovesTheChatItsHarnessFilesRowsAndSubscribers) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");
  hub(s, ev::SessionTitle{"kept until deleted"});
  {
    // One approval of this chat and one of another, to show that deleting clears the first and
    // leaves the second.
    engine->approvals().book().put(
        ap::ApprovalRequest{"a-1", "s-1", "t-1", ap::CommandSubject{{"ls"}, "/"}, {}, {}, {}});
    engine->approvals().book().put(
        ap::ApprovalRequest{"a-2", "s-2", "t-1", ap::CommandSubject{{"ls"}, "/"}, {}, {}, {}});
  }
  // Taken while the chat still exists, as it is needed afterwards to see that the folder is gone.
  const fs::path folder = engine->chats().table().session_dir("s-1");
  ASSERT_TRUE(fs::exists(folder / "events.jsonl"));
  ASSERT_EQ(answer("test.subscribe", R"({"session_id":"s-1"})"), done());
  auto version = engine->subs()->list_version();

  EXPECT_EQ(answer("session.delete", R"({"session_id":"s-1"})"), done());
  EXPECT_FALSE(engine->chats().table().get_daemon_session("s-1"));
  EXPECT_FALSE(s->live_copy());
  // The harness is stopped exactly once and not left running without its chat.
  EXPECT_EQ(adapter->stops(), 1);
  EXPECT_FALSE(fs::exists(folder));
  auto gone = core::db::SessionStore(db).get_session("s-1");
  // A successful read that finds nothing, as opposed to a read that failed. row() is no use here
  // because it expects the row to exist.
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  EXPECT_GT(engine->subs()->list_version(), version);
  EXPECT_EQ(pending_of("s-1"), 0u);
  EXPECT_EQ(pending_of("s-2"), 1u);
  if (notes.empty()) notes.push_back(client->reply());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            Value::parse(R"({"method":"detached","params":{"subscription_id":"sub-1","reason":"session_gone"}})"));

  // A second delete finds nothing.
  EXPECT_EQ(answer("session.delete", R"({"session_id":"s-1"})"), failure(-32001, "unknown session s-1"));
}

TEST_F(SessionSettingsTest, DeleteOfAStoredChatThatIsNotLoaded) {
  load("s-1");
  { engine->chats().table().sessions().erase_if_same("s-1", engine->chats().table().get_daemon_session("s-1")); }
  // Its folder was already removed by hand: nothing is logged about it.
  fs::remove_all(engine->chats().table().session_dir("s-1"));
  // Cleared just before the request, so that the count below is about this delete.
  rt::testing::LogCapture::get().clear();
  // The stored row is enough for a delete to succeed; the chat need not be in the table.
  EXPECT_EQ(answer("session.delete", R"({"session_id":"s-1"})"), done());
  auto gone = core::db::SessionStore(db).get_session("s-1");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  // A folder that is already gone counts as removed and isn't worth a warning.
  EXPECT_EQ(rt::testing::LogCapture::get().count({"session dir"}), 0u);
  EXPECT_EQ(answer("session.delete", R"({"session_id":"s-1"})"), failure(-32001, "unknown session s-1"));
  // A misspelt field is named in the answer, before the missing `session_id` is.
  EXPECT_EQ(answer("session.delete", R"({"id":"s-1"})"),
            failure(-32602, "invalid params: unknown field `id`, expected `session_id`"));
}

TEST_F(SessionSettingsTest, TwoDeletesAtOnceLeaveOneUnknown) {
  auto s = load("s-1");
  go_live("s-1", s, "hang\n");
  // Both requests go out in one write, so the second can arrive while the first is still at work.
  EXPECT_TRUE(client->send(R"({"id":1,"method":"session.delete","params":{"session_id":"s-1"}})"
                           "\n"
                           R"({"id":2,"method":"session.delete","params":{"session_id":"s-1"}})"
                           "\n"));
  std::vector<Value> replies{client->reply(), client->reply()};
  // Either request may win and the replies may come in either order; sorting puts the success
  // first, since false sorts before true.
  std::sort(replies.begin(), replies.end(),
            [](const Value& a, const Value& b) { return a.contains("error") < b.contains("error"); });
  EXPECT_TRUE(replies[0].contains("result")) << replies[0];
  EXPECT_EQ(replies[1]["error"], Value::parse(R"({"code":-32001,"message":"unknown session s-1"})")) << replies[1];
  // The loser must not stop the harness a second time.
  EXPECT_EQ(adapter->stops(), 1);
}

}  // namespace
}  // namespace qz::engine::testing
