// The wait through a real engine, its real database and event logs, the collaboration state of `qz serve`
// and the method table: messages taken from the caller's queue and acknowledged by cursor, delivery
// updates, watched chats' activity, one wait per caller, the refusals, and wake-ups when a message arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "daemon/collab/hooks/engine_hooks.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/parts_over.hpp"
#include "daemon/collab/delivery/wait/activity.hpp"
#include "daemon/collab/delivery/wait/wait.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/rpc/served.hpp"
#include "new_message.hpp"
#include "daemon/app/stores.hpp"

namespace qz::collab::delivery::wait {
namespace {

namespace cs = core::db::collab_store;
namespace pc = protocol::collab;
namespace ev = protocol::events;
using json::Value;

class WaitTest : public engine::testing::EngineTest {
 protected:
  WaitTest() {
    hooks = std::make_shared<EngineHooks>(dir.path(), std::make_shared<core::db::MessageStore>(db), true);
    EngineHooks::plug(hooks, ports);
    auto e = engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    EXPECT_TRUE(e.ok());
    engine = *e;
    collab = hooks->collab();
    parts = testing::parts_over(collab, engine, db, hooks);
    attach(parts);
    here = collab->this_machine();
  }
  ~WaitTest() override {
    auto d = collab->delivery();
    run([d]() -> rt::awaitable<void> {
      auto stopping = d->stop();
      co_await std::move(stopping);
    });
  }

  ev::PeerRef peer(const std::string& id) { return {here + "/" + id, "claude", "chat " + id, "laptop"}; }
  cs::MessageRow queue(const std::string& id, const std::string& from, const std::string& to) {
    cs::NewMessage m = testing::new_message(id, from, to, [this](const std::string& s) { return peer(s); });
    auto r = core::db::MessageStore(db).insert_message(m, 100);
    EXPECT_TRUE(r.ok() && std::holds_alternative<cs::Inserted>(*r)) << id;
    return std::get<cs::Inserted>(*r).row;
  }
  // A message stored and announced, as sending does.
  void arrive(const std::string& id, const std::string& from, const std::string& to) {
    auto row = queue(id, from, to);
    auto d = collab->delivery();
    run([d, row]() -> rt::awaitable<void> {
      auto announcing = announce(d, {row});
      co_await std::move(announcing);
    });
  }
  cs::MessageRow row(const std::string& id) {
    auto r = core::db::MessageStore(db).get_message(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && *r ? **r : cs::MessageRow{};
  }
  // A request through the method table, as a connection hands it over: {"result"} or {"error"}.
  Value call(const std::string& method, Value params) {
    auto s = rpc::testing::served(engine, db);
    s.collab = parts;
    auto services = std::make_shared<const rpc::Services>(std::move(s));
    auto response = run([services, method, params]() -> rt::awaitable<wire::Response> {
      rpc::RequestCtx ctx;
      ctx.services = services;
      auto dispatching = rpc::dispatch(wire::Request{1, method, params}, ctx);
      auto r = co_await std::move(dispatching);
      co_return r;
    });
    return json::to_tree(response);
  }
  Value wait(Value params) { return call("collab.wait", std::move(params)); }
  // The same on a thread of its own, for waits that must stay open.
  std::future<Value> wait_async(Value params) {
    return std::async(std::launch::async, [this, params] { return wait(params); });
  }
  static std::vector<std::string> ids(const Value& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer.at("result").at("events")) out.push_back(e.at("id").get<std::string>());
    return out;
  }
  static std::string cursor_of(const Value& answer) { return answer.at("result").at("cursor").get<std::string>(); }
  static Value error_of(const Value& answer) { return answer.contains("error") ? answer.at("error") : Value(); }
  std::string token(const std::string& id) { return collab->token_of(id); }
  std::string external(const std::string& name) { return collab->attach_external("ext-" + name, name); }

  std::shared_ptr<EngineHooks> hooks;
  std::shared_ptr<Collab> collab;
  PartsPtr parts;
  std::string here;
};

TEST_F(WaitTest, MessagesComeFiftyAtATimeAndAgainUntilTheirCursorComesBack) {
  load("s-a");
  auto bob = external("bob");
  for (int i = 1; i <= 60; ++i) queue("m" + std::to_string(i), "s-a", "ext-bob");

  auto first = wait({{"token", bob}, {"timeout_ms", 0}});
  auto got = ids(first);
  ASSERT_EQ(got.size(), 50u) << first.dump();
  EXPECT_EQ(got.front(), "m:m1");
  EXPECT_EQ(got.back(), "m:m50");
  const auto& envelope = first.at("result").at("events").at(0);
  EXPECT_EQ(envelope.dump(), Value({{"kind", "message"},
                                    {"id", "m:m1"},
                                    {"message",
                                     {{"message_id", "m1"},
                                      {"from", json::to_tree(peer("s-a"))},
                                      {"to", json::to_tree(peer("ext-bob"))},
                                      {"text", "text of m1"},
                                      {"reply_to", nullptr},
                                      {"human", false},
                                      {"sent_at_ms", row("m1").created_ms}}}})
                                 .dump());
  EXPECT_EQ(row("m1").state, cs::DeliveryState::delivered);
  EXPECT_EQ(row("m1").consumed_via, "wait");
  EXPECT_EQ(row("m51").state, cs::DeliveryState::queued);

  // Without the cursor the same fifty come back, oldest first, and nothing more is claimed.
  auto again = wait({{"token", bob}, {"timeout_ms", 0}});
  EXPECT_EQ(ids(again), got);
  EXPECT_EQ(row("m51").state, cs::DeliveryState::queued);

  // With it they are acknowledged and the other ten follow.
  auto rest = wait({{"token", bob}, {"timeout_ms", 0}, {"cursor", cursor_of(again)}});
  ASSERT_EQ(ids(rest).size(), 10u) << rest.dump();
  EXPECT_EQ(ids(rest).front(), "m:m51");
  EXPECT_TRUE(row("m1").wait_acked);

  // The sender learns of each delivery once, as a delivery event of its own wait.
  auto sender = wait({{"token", token("s-a")}, {"timeout_ms", 0}});
  auto updates = ids(sender);
  ASSERT_EQ(updates.size(), 50u);
  EXPECT_EQ(updates.front().rfind("d:m1:", 0), 0u) << updates.front();
  EXPECT_EQ(sender.at("result").at("events").at(0).at("receipt").at("state"), "delivered");
  auto acked = wait({{"token", token("s-a")}, {"timeout_ms", 0}, {"cursor", cursor_of(sender)}});
  EXPECT_EQ(ids(acked).size(), 10u);
}

TEST_F(WaitTest, RefusalsAndWhatTheyLeaveBehind) {
  auto settings = collab->settings();
  settings.global_access = false;
  ASSERT_TRUE(collab->set_settings(settings).ok());
  load("s-a");
  load("s-2");
  auto bob = external("bob");
  auto carol = external("carol");
  queue("m1", "s-a", "ext-bob");
  auto taken = wait({{"token", bob}, {"timeout_ms", 0}});
  const auto bobs_cursor = cursor_of(taken);

  struct Case {
    const char* name;
    Value params;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown token",
       {{"token", "nope"}},
       -32001,
       "unknown session token (the chat was archived, or the daemon restarted)"},
      {"no token", {{"watch", {"s-2"}}}, -32602, ""},
      {"another caller's cursor",
       {{"token", carol}, {"cursor", bobs_cursor}},
       -32602,
       "that cursor isn't one this caller was given; wait without it"},
      {"padded cursor",
       {{"token", bob}, {"cursor", bobs_cursor + "="}},
       -32602,
       "that cursor isn't one this caller was given; wait without it"},
      {"a blank handle", {{"token", bob}, {"watch", {"  "}}}, -32602, "`  ` isn't a handle"},
      {"an unknown chat", {{"token", bob}, {"watch", {"s-nobody"}}}, -32001, "unknown chat " + here + "/s-nobody"},
      {"a chat the caller may not read",
       {{"token", token("s-a")}, {"watch", {"s-2"}}},
       -32034,
       "not permitted to read " + here + "/s-2"},
      {"an undeclared key", {{"token", bob}, {"session_id", "s-a"}}, -32602, ""},
  };
  for (const auto& c : cases) {
    auto answer = wait(c.params);
    auto error = error_of(answer);
    ASSERT_FALSE(error.is_null()) << c.name << ": " << answer.dump();
    EXPECT_EQ(error.at("code"), c.code) << c.name;
    if (!c.message.empty()) { EXPECT_EQ(error.at("message"), c.message) << c.name; }
  }
  // None of them acknowledged bob's message, and none left a caller registered.
  EXPECT_FALSE(row("m1").wait_acked);
  EXPECT_FALSE(collab->delivery()->state().is_waiting("ext-bob"));

  // A good cursor before a bad handle: the wait fails, the acknowledgement stands.
  auto refused = wait({{"token", bob}, {"cursor", bobs_cursor}, {"watch", {"s-nobody"}}});
  EXPECT_EQ(error_of(refused).at("code"), -32001);
  EXPECT_TRUE(row("m1").wait_acked);
}

TEST_F(WaitTest, OneWaitPerCallerAndAMessageWakesIt) {
  load("s-a");
  auto bob = external("bob");
  auto open = wait_async({{"token", bob}, {"timeout_ms", 40000}});
  ASSERT_TRUE(eventually([&] { return collab->delivery()->state().is_waiting("ext-bob"); }));

  auto second = wait({{"token", bob}, {"timeout_ms", 0}});
  EXPECT_EQ(error_of(second).dump(),
            Value({{"code", -32036},
                   {"message", "another wait is already receiving this caller's messages; read and send still work"}})
                .dump());
  ASSERT_EQ(open.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Acknowledging works beside the running wait.
  EXPECT_FALSE(ack(*collab, *parts, bob, Cursor{"ext-bob", {}, {}, {}}.text()).has_value());

  const auto sent = std::chrono::steady_clock::now();
  arrive("m1", "s-a", "ext-bob");
  auto answer = open.get();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
  EXPECT_EQ(ids(answer), std::vector<std::string>{"m:m1"});
  EXPECT_TRUE(eventually([&] { return !collab->delivery()->state().is_waiting("ext-bob"); }));
}

TEST_F(WaitTest, TimeLimits) {
  auto bob = external("bob");
  auto answer = wait({{"token", bob}, {"timeout_ms", 0}});
  EXPECT_TRUE(answer.at("result").at("events").empty());
  auto decoded = Cursor::decode(cursor_of(answer), "ext-bob");
  ASSERT_TRUE(std::holds_alternative<Cursor>(decoded));
  EXPECT_EQ(std::get<Cursor>(decoded), (Cursor{"ext-bob", {}, {}, {}}));
  EXPECT_EQ(answer.at("result").begin().key(), "events");

  const auto start = std::chrono::steady_clock::now();
  auto short_wait = wait({{"token", bob}, {"timeout_ms", 150}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(short_wait.at("result").at("events").empty());
}

TEST_F(WaitTest, WatchedLocalChatsReportTheirTurnsSinceTheCursor) {
  auto chat = load("s-1");
  auto watched = load("s-2");
  collab->grant_read("s-1", here + "/s-2");
  const std::string key = here + "/s-2";
  auto me = token("s-1");

  // Both texts name one chat.
  auto first = wait({{"token", me}, {"watch", {"s-2", key}}, {"timeout_ms", 0}});
  ASSERT_EQ(first.at("result").at("events").size(), 1u) << first.dump();
  const auto& snapshot = first.at("result").at("events").at(0);
  EXPECT_EQ(snapshot.at("change"), "snapshot");
  EXPECT_EQ(snapshot.at("handle"), key);
  EXPECT_EQ(snapshot.at("status").at("state"), "idle");
  auto cursor = cursor_of(first);

  // Nothing new: the second wait sleeps until the chat moves, then reports both turn events.
  auto open = wait_async({{"token", me}, {"watch", {key}}, {"cursor", cursor}, {"timeout_ms", 30000}});
  ASSERT_EQ(open.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hub(watched, ev::TurnStarted{"t1"});
  hub(watched, ev::TurnCompleted{"t1", std::nullopt});
  auto moved = open.get();
  auto events = moved.at("result").at("events");
  std::vector<std::string> changes;
  for (const auto& e : events) changes.push_back(e.at("change").get<std::string>());
  // The wait may answer after the first event alone; the second then comes with the next.
  if (changes.size() == 1) {
    auto next = wait({{"token", me}, {"watch", {key}}, {"cursor", cursor_of(moved)}, {"timeout_ms", 5000}});
    for (const auto& e : next.at("result").at("events")) changes.push_back(e.at("change").get<std::string>());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"turn_started", "turn_ended"}));
  for (const auto& e : events) EXPECT_EQ(e.at("id").get<std::string>().rfind("a:" + key + ":", 0), 0u);

  // Failures, an interruption in any case, and more approvals than one answer shows.
  cursor = cursor_of(wait({{"token", me}, {"watch", {key}}, {"timeout_ms", 0}}));
  hub(watched, ev::TurnFailed{"t2", "model overloaded", std::nullopt});
  hub(watched, ev::TurnFailed{"t3", "Turn INTERRUPTED by the user", std::nullopt});
  for (int i = 0; i < 10; ++i)
    hub(watched, ev::ApprovalRequested{engine::testing::command_approval("ap" + std::to_string(i), "s-2")});
  auto many = wait({{"token", me}, {"watch", {key}}, {"cursor", cursor}, {"timeout_ms", 0}});
  auto list = many.at("result").at("events");
  ASSERT_EQ(list.size(), kLogEventsPerChat) << many.dump();
  for (const auto& e : list) EXPECT_EQ(e.at("change"), "approval_required");
  (void)chat;
}

TEST_F(WaitTest, ArchivedExternalAndUnlinkedWatches) {
  load("s-1");
  auto bob = external("bob");
  external("carol");
  collab->grant_read("ext-bob", here + "/ext-carol");
  const std::string other = "m-00000000000000000000000000000001/s-9";
  auto answer = wait({{"token", bob}, {"watch", {"ext-carol", other}}, {"timeout_ms", 0}});
  auto events = answer.at("result").at("events");
  ASSERT_EQ(events.size(), 2u) << answer.dump();
  EXPECT_EQ(events[0].at("id"), "a:" + here + "/ext-carol:snapshot");
  EXPECT_EQ(events[0].at("status").at("participant"), "external");
  EXPECT_EQ(events[1].at("id"), "a:" + other + ":r:lost");
  EXPECT_EQ(events[1].at("change"), "contact_lost");
  EXPECT_EQ(events[1].at("status").at("handle"), other);
  EXPECT_EQ(events[1].at("status").at("session_id"), "s-9");
  EXPECT_EQ(events[1].at("status").at("agent_id"), "");

  // Told once: the next wait with the cursor has nothing to say about either.
  auto quiet =
      wait({{"token", bob}, {"watch", {"ext-carol", other}}, {"cursor", cursor_of(answer)}, {"timeout_ms", 0}});
  EXPECT_TRUE(quiet.at("result").at("events").empty()) << quiet.dump();

  // An archived chat: stored, no longer loaded.
  auto gone = load("s-3");
  collab->grant_read("s-1", here + "/s-3");
  ASSERT_TRUE(archive_or_delete("archive", "s-3").ok());
  auto archived = wait({{"token", token("s-1")}, {"watch", {"s-3"}}, {"timeout_ms", 0}});
  ASSERT_EQ(archived.at("result").at("events").size(), 1u) << archived.dump();
  EXPECT_EQ(archived.at("result").at("events")[0].at("change"), "archived");
  (void)gone;
}

TEST_F(WaitTest, WhileAWaitRunsTheDrainLeavesItsMessagesToIt) {
  auto chat = load("s-1");
  load("s-a");
  go_live("s-1", chat, "hang\n");
  auto me = token("s-1");
  auto open = wait_async({{"token", me}, {"timeout_ms", 40000}});
  ASSERT_TRUE(eventually([&] { return collab->delivery()->state().is_waiting("s-1"); }));
  queue("m0", "s-a", "s-1");
  auto d = collab->delivery();
  run([d]() -> rt::awaitable<void> {
    auto draining = drain(d, "s-1");
    co_await std::move(draining);
  });
  // The drain leaves the message to the running wait (which may already have woken on the chat's listing
  // change and taken it).
  EXPECT_NE(row("m0").consumed_via, std::optional<std::string>("prompt"));
  // A wait the listing change woke answers m0 alone; m1 must then arrive while the next wait runs, or the
  // chat's turn would rightly take it.
  std::vector<std::string> taken;
  Value woken;
  if (open.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    woken = open.get();
    taken = ids(woken);
    open = wait_async({{"token", me}, {"timeout_ms", 40000}, {"cursor", cursor_of(woken)}});
    ASSERT_TRUE(eventually([&] { return collab->delivery()->state().is_waiting("s-1"); }));
  }
  arrive("m1", "s-a", "s-1");
  woken = open.get();
  for (auto& id : ids(woken)) taken.push_back(id);
  EXPECT_EQ(taken, (std::vector<std::string>{"m:m0", "m:m1"}));
  EXPECT_EQ(row("m0").consumed_via, std::optional<std::string>("wait"));

  EXPECT_EQ(row("m1").consumed_via, std::optional<std::string>("wait"));
}

// In a test of its own: the end of a wait starts a drain, which may run at any later moment and would
// rightly hand messages stored meanwhile (with no wait running) to a turn.
TEST_F(WaitTest, AWaitTakesFiftyAndOnceItEndsTheChatsTurnTakesTheRest) {
  auto chat = load("s-1");
  load("s-a");
  go_live("s-1", chat, "hang\n");
  for (int i = 1; i <= 60; ++i) queue("m" + std::to_string(i), "s-a", "s-1");
  auto answer = wait({{"token", token("s-1")}, {"timeout_ms", 0}});
  auto got = ids(answer);
  ASSERT_EQ(got.size(), 50u) << answer.dump();
  EXPECT_EQ(got.front(), "m:m1");
  EXPECT_EQ(got.back(), "m:m50");
  EXPECT_TRUE(eventually([&] { return row("m51").consumed_via == std::optional<std::string>("prompt"); }))
      << cs::state_text(row("m51").state) << " via " << row("m51").consumed_via.value_or("-");
  EXPECT_EQ(row("m50").consumed_via, std::optional<std::string>("wait"));
}

TEST(WaitActivity, RemoteChangesFollowTheMarkers) {
  auto status = [](protocol::ids::SessionState state, std::uint32_t approvals, bool archived, std::uint64_t at) {
    auto s = pc::minimal_status("m-b/s-1", "s-1", "m-b");
    s.state = state;
    s.pending_approvals = approvals;
    s.archived = archived;
    s.last_activity_ms = at;
    return s;
  };
  using S = protocol::ids::SessionState;
  using C = pc::ActivityChange;
  struct Step {
    std::optional<pc::CollabStatus> read;
    std::string marker;
    C change;
  };
  const std::vector<Step> steps = {
      {status(S::idle, 0, false, 5), "Idle|0|false|5", C::snapshot},
      {status(S::running, 0, false, 9), "Running|0|false|9", C::turn_started},
      {status(S::running, 1, false, 9), "Running|1|false|9", C::approval_required},
      {status(S::idle, 0, false, 12), "Idle|0|false|12", C::turn_ended},
      {status(S::idle, 0, false, 15), "Idle|0|false|15", C::state},
      {std::nullopt, "lost", C::contact_lost},
      {status(S::requires_action, 0, true, 20), "RequiresAction|0|true|20", C::archived},
  };
  std::optional<std::string> previous;
  for (const auto& step : steps) {
    if (step.read) { EXPECT_EQ(remote_marker(*step.read), step.marker); }
    EXPECT_EQ(remote_change(previous, step.read), step.change) << step.marker;
    previous = step.marker;
  }
  // A previous marker whose approvals do not read counts them as none.
  EXPECT_EQ(remote_change(std::string("Running|x|false|1"), status(S::running, 1, false, 2)), C::approval_required);
  EXPECT_EQ(marker_seq("seq:+12"), 12u);
  EXPECT_EQ(marker_seq("seq:"), std::nullopt);
  EXPECT_EQ(marker_seq("gone"), std::nullopt);
}

}  // namespace
}  // namespace qz::collab::delivery::wait
