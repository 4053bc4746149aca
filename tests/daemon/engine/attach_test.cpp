// Attach: replay or snapshot by distance from the chat's end, the status level, tail cuts, the connection
// going away, and the promise that matters most: under racing appends every event reaches the client
// exactly once, inside the first notification or as a live event after it.

#include <set>

#include "daemon/engine/chats/hub/attach.hpp"
#include "daemon/engine/chats/hub/present.hpp"
#include "daemon/wire/notifications.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/locks_for_tests.hpp"

namespace qz::engine::testing {
namespace {

namespace items = protocol::items;
using Line = rt::Mpsc<text::Line>;

struct Conn {
  Line::Sender tx;
  Line::Receiver rx;
  static Conn make(std::size_t capacity = 4096) {
    auto [tx, rx] = Line::channel(capacity);
    return Conn{std::move(tx), std::move(rx)};
  }
  std::vector<json::Value> drain() {
    std::vector<json::Value> out;
    while (auto l = rx.try_recv()) out.push_back(json::Value::parse(l->str()));
    return out;
  }
};

class AttachTest : public EngineTest {
 protected:
  struct Args {
    std::optional<std::uint64_t> since;
    bool status = false;
    std::optional<std::uint64_t> tail;
    std::string sub = "sub";
    std::uint64_t conn_id = 7;
  };

  Result<void> attach(const std::string& id, const Conn& c, Args a) {
    auto e = engine;
    auto tx = c.tx;
    return run([e, id, tx, a]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().hub().attach_tail(id, a.sub, a.since, a.status, a.tail, a.conn_id, tx);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  // The hub's attach when it was done at once (its result); none when it gave the awaited attach, which is
  // dropped unstarted.
  std::optional<Result<void>> attach_at_once(const std::string& id, const Conn& c, Args a) {
    auto e = engine;
    auto tx = c.tx;
    return run([e, id, tx, a]() -> rt::awaitable<std::optional<Result<void>>> {
      auto r = e->chats().hub().attach(id, a.sub, a.since, a.status, a.tail, a.conn_id, tx);
      if (auto* now = std::get_if<Result<void>>(&r)) co_return std::move(*now);
      co_return std::nullopt;
    });
  }

  // Events through the hub, in one go.
  void publish(const SessionPtr& s, std::vector<ev::EventPayload> payloads) {
    auto e = engine;
    auto id = s->meta_copy().id;
    run([e, id, s, payloads]() -> rt::awaitable<void> {
      for (const auto& p : payloads) {
        auto op = e->chats().hub().on_event(id, s, p);
        co_await std::move(op);
      }
    });
  }

  void notices(const SessionPtr& s, int n) {
    std::vector<ev::EventPayload> ps;
    for (int i = 0; i < n; ++i) ps.push_back(ev::Notice{"info", std::to_string(i)});
    publish(s, std::move(ps));
  }

  void settle() {
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  }
};

TEST_F(AttachTest, ReplayWithinTheWindowElseSnapshot) {
  auto s = load("s-1");
  notices(s, 1030);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> since;
    const char* method;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"at the end", 1030, "replay", 0},
      {"1024 behind", 6, "replay", 1024},
      {"1025 behind (cold)", 5, "snapshot", 0},
      {"ahead of the chat", 1031, "snapshot", 0},
      {"nothing held (cold)", std::nullopt, "snapshot", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn::make();
    ASSERT_TRUE(attach("s-1", conn, {.since = c.since}).ok());
    auto lines = conn.drain();
    ASSERT_EQ(lines.size(), 1u);
    const auto& n = lines[0];
    EXPECT_EQ(n["method"], c.method);
    EXPECT_EQ(n["params"]["subscription_id"], "sub");
    if (std::string(c.method) == "replay") {
      EXPECT_EQ(n["params"]["events"].size(), c.events);
      EXPECT_EQ(n["params"]["high_water_seq"], 1030);
      if (c.events) { EXPECT_EQ(n["params"]["events"][0]["seq"], *c.since + 1); }
    } else {
      EXPECT_EQ(n["params"]["event_seq"], 1030);
      EXPECT_EQ(n["params"]["session"]["meta"]["id"], "s-1");
      EXPECT_EQ(n["params"]["session"]["meta"]["last_seq"], 1030);
      EXPECT_FALSE(n["params"]["session"].contains("items_before"));
    }
  }
  // Each attach of the same connection and id replaced the one before.
  EXPECT_EQ(engine->subs()->size(), 1u);
}

// A replay sends the texts kept from the replays before it: whatever those were and whatever was logged
// between, each replay is the line written afresh from the log, items presented as clients receive them,
// the status level's kinds only.
TEST_F(AttachTest, ReplaysFromKeptTextsAreTheLinesWrittenAfresh) {
  auto s = load("s-1");
  auto turns = [&](int from, int to) {
    std::vector<ev::EventPayload> ps;
    for (int t = from; t < to; ++t) {
      const std::string id = std::to_string(t);
      ps.push_back(ev::TurnStarted{"t" + id});
      ps.push_back(ev::ItemStarted{"c" + id, "t" + id,
                                   items::ToolCall{"Read", json::Value::parse(R"({"file_path":"/w/a.cpp"})"), "",
                                                   items::ToolKind::other, std::nullopt}});
      ps.push_back(ev::ItemDelta{"c" + id, items::TextDelta{"out " + id}});
      ps.push_back(
          ev::ItemCompleted{"f" + id, items::FileChange{"a.cpp", {}, {"@@ -1 +1 @@\n-a\n+" + id + "\n"}, true}});
      ps.push_back(ev::TurnCompleted{"t" + id, std::nullopt});
    }
    publish(s, std::move(ps));
  };
  PresentationPort presentation;
  auto fresh = [&](std::uint64_t since, bool status) {
    std::vector<std::string> texts;
    std::uint64_t high = s->meta_copy().last_seq;
    for (const auto& e : s->log->read_since(since)) {
      high = e.seq;
      if (status && !subs::status_kind(e.payload.index())) continue;
      texts.push_back(needs_presentation(e.payload) ? presented(e, presentation).to_json() : e.to_json());
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    return wire::replay_line("sub", views, high);
  };
  struct Step {
    const char* name;
    int more_turns;  // logged before the attach
    std::uint64_t since;
    bool status;
  };
  const std::vector<Step> steps = {
      {"first replay", 40, 150, false},
      {"the same again", 0, 150, false},
      {"events logged since", 3, 150, false},
      {"from inside the kept ones", 0, 190, false},
      {"from before the kept ones", 0, 100, false},
      {"at the end", 0, 215, false},
      {"the status level", 2, 120, true},
      {"a full window behind", 200, 201, false},
      {"after the window moved on", 1, 206, false},
      {"again, from the joined runs kept", 0, 206, false},
      {"from inside the joined runs", 0, 700, false},
      {"across a run's edge", 0, 767, false},
      {"events logged after the joined runs", 2, 900, false},
  };
  int logged = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    turns(logged, logged + st.more_turns);
    logged += st.more_turns;
    auto conn = Conn::make();
    ASSERT_TRUE(attach("s-1", conn, {.since = st.since, .status = st.status}).ok());
    auto line = conn.rx.try_recv();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->str(), fresh(st.since, st.status));
    EXPECT_EQ(json::Value::parse(line->str())["method"], "replay");
  }
}

// An attach with nothing to wait for (a replay of the kept texts, the event hold and room in the connection
// free) is done before the hub's attach returns, with the line the awaited attach queues; anything that
// would wait leaves it to the awaited attach, with nothing done yet.
TEST_F(AttachTest, AnAttachWithNothingToWaitForIsDoneAtOnce) {
  auto s = load("s-1");
  notices(s, 40);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> since;
    bool status = false;
    bool at_once = false;
    bool logged_since = false;  // an event logged after the kept texts
    bool held = false;          // the event hold taken by someone else
    bool full = false;          // the connection's queue full
    bool closed = false;        // the connection gone
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a replay of the kept texts", 10, false, true},
      {"from inside them", 30, false, true},
      {"at the end", 40, false, true},
      {"the status level", 10, true, true},
      {"an event logged since", 10, false, false, true},
      {"nothing held (a snapshot)", std::nullopt},
      {"ahead of the chat (a snapshot)", 1000},
      {"the event hold taken", 10, false, false, false, true},
      {"a full connection", 10, false, false, false, false, true},
      {"a closed connection", 10, false, false, false, false, false, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept texts reach the log's end.
    auto warm = Conn::make();
    ASSERT_TRUE(attach("s-1", warm, {.since = 10, .sub = "warm", .conn_id = 1}).ok());
    if (c.logged_since) notices(s, 1);
    std::optional<rt::MutexGuard> hold;
    if (c.held) hold = s->try_hold_events();
    auto conn = Conn::make(c.full ? 1 : 4096);
    if (c.full) conn.tx.try_send(text::Line(R"({"taken":1})"));
    if (c.closed) conn.rx = Line::Receiver();
    const std::size_t subs_before = engine->subs()->size();
    auto now = attach_at_once("s-1", conn, {.since = c.since, .status = c.status, .sub = "sub", .conn_id = 2});
    ASSERT_EQ(now.has_value(), c.at_once);
    if (!c.at_once) {
      EXPECT_EQ(engine->subs()->size(), subs_before);
      if (!c.closed) { EXPECT_EQ(conn.drain().size(), c.full ? 1u : 0u); }
      continue;
    }
    ASSERT_TRUE(now->ok());
    auto line = conn.rx.try_recv();
    ASSERT_TRUE(line);
    auto awaited = Conn::make();
    ASSERT_TRUE(attach("s-1", awaited, {.since = c.since, .status = c.status, .sub = "sub", .conn_id = 3}).ok());
    auto want = awaited.rx.try_recv();
    ASSERT_TRUE(want);
    EXPECT_EQ(line->str(), want->str());
  }
  // Each at once: an unknown chat, answered as the awaited attach answers it.
  auto conn = Conn::make();
  auto unknown = attach_at_once("s-9", conn, {.since = 0});
  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(wire::into_rpc_error(unknown->error()).message, "unknown session s-9");
}

TEST_F(AttachTest, StatusLevelCarriesOnlyStatusKindsAndMetaOnly) {
  auto s = load("s-1");
  publish(s, {ev::TurnStarted{"t1"}, ev::ItemStarted{"i1", "t1", items::AgentMessage{{items::TextBlock{"a"}}}},
              ev::ItemDelta{"i1", items::TextDelta{"b"}}, ev::Notice{"warn", "n"},
              ev::ItemCompleted{"i1", items::AgentMessage{{items::TextBlock{"ab"}}}}});
  auto conn = Conn::make();
  ASSERT_TRUE(attach("s-1", conn, {.since = 0, .status = true}).ok());
  auto replay = conn.drain().at(0);
  EXPECT_EQ(replay["method"], "replay");
  std::vector<std::string> kinds;
  for (const auto& e : replay["params"]["events"]) kinds.push_back(e["payload"]["type"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn_started", "notice"}));
  EXPECT_EQ(replay["params"]["high_water_seq"], 5);  // covers the dropped kinds too

  ASSERT_TRUE(attach("s-1", conn, {.status = true, .tail = 1}).ok());
  auto snap = conn.drain().at(0);
  EXPECT_EQ(snap["method"], "snapshot");
  EXPECT_EQ(snap["params"]["session"]["items"].size(), 0u);
  EXPECT_EQ(snap["params"]["session"]["messages"].size(), 0u);
  EXPECT_EQ(snap["params"]["session"]["pending"].size(), 0u);
  EXPECT_FALSE(snap["params"]["session"].contains("items_before"));
  EXPECT_EQ(snap["params"]["event_seq"], 5);

  // A status subscription is never offered deltas, so it cannot lag on them.
  publish(s, {ev::ItemDelta{"i1", items::TextDelta{"c"}}, ev::TurnCompleted{"t1", std::nullopt}});
  settle();
  auto live = conn.drain();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["params"]["event"]["payload"]["type"], "turn_completed");
}

// A short chat's snapshot is folded from its in-memory tail, a long one's (cold) from its kept transcript:
// both carry the same parts, written as the JSON writer writes them.
TEST_F(AttachTest, SnapshotCarriesItemsPendingAndTheTailCut) {
  for (int before : {0, 1100}) {
    SCOPED_TRACE("notices before: " + std::to_string(before));
    const std::string id = "s-" + std::to_string(before);
    auto s = load(id);
    notices(s, before);
    protocol::approvals::ApprovalRequest req;
    req.id = "a-1";
    req.session = id;
    req.turn = "t2";
    req.subject = protocol::approvals::CommandSubject{{"ls"}, "/"};
    publish(
        s, {ev::ItemCompleted{"u1", items::UserMessage{{items::TextBlock{"one"}}}},
            ev::ItemCompleted{"a1", items::AgentMessage{{items::TextBlock{"reply one"}}}},
            ev::ItemCompleted{"u2", items::UserMessage{{items::TextBlock{"two"}}}},
            ev::ItemCompleted{"a2", items::AgentMessage{{items::TextBlock{"reply two"}}}}, ev::ApprovalRequested{req}});
    auto conn = Conn::make();
    auto line = [&](Args a) {
      EXPECT_TRUE(attach(id, conn, a).ok());
      auto l = conn.rx.try_recv();
      EXPECT_TRUE(l.has_value());
      std::string text = l ? std::string(l->str()) : "{}";
      EXPECT_EQ(text, json::dump(json::Value::parse(text)));
      return json::Value::parse(text);
    };
    auto whole = line({})["params"];
    EXPECT_EQ(whole["session"]["meta"]["id"], id);
    EXPECT_EQ(whole["session"]["items"].size(), 4u);
    EXPECT_EQ(whole["session"]["pending"].size(), 1u);
    EXPECT_EQ(whole["session"]["pending"][0]["id"], "a-1");
    EXPECT_FALSE(whole["session"].contains("items_before"));
    EXPECT_EQ(whole["event_seq"], before + 5);
    // Keys in their order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : whole["session"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "items", "messages", "pending"}));

    auto cut = line({.tail = 1})["params"]["session"];
    EXPECT_EQ(cut["items_before"], 3);
    ASSERT_EQ(cut["items"].size(), 1u);
    EXPECT_EQ(cut["items"][0]["item_id"], "a2");
    EXPECT_EQ(line({.tail = 0})["params"]["session"]["items_before"], 3);  // 0 behaves like 1
    // A change to an item already sent shows in the next snapshot.
    publish(s, {ev::ItemCompleted{"a1", items::AgentMessage{{items::TextBlock{"reply one, again"}}}}});
    settle();
    conn.drain();  // the live event of the subscription
    auto again = line({})["params"]["session"]["items"];
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[1]["item_id"], "a1");
    EXPECT_NE(json::dump(again[1]["payload"]).find("reply one, again"), std::string::npos);
  }
}

TEST_F(AttachTest, UnknownChatAndClosedConnectionsLeaveNothingBehind) {
  auto s = load("s-1");
  notices(s, 3);
  auto conn = Conn::make();
  auto r = attach("s-9", conn, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()).code, -32001);
  EXPECT_EQ(wire::into_rpc_error(r.error()).message, "unknown session s-9");

  // Gone before the attach.
  auto gone = Conn::make();
  gone.rx = Line::Receiver();
  r = attach("s-1", gone, {.since = 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire::into_rpc_error(r.error()).code, -32000);
  EXPECT_EQ(wire::into_rpc_error(r.error()).message, "connection closed while attaching subscription");

  // Gone while the attach waits for the event lock: its registration is taken back.
  auto late = Conn::make();
  auto e = engine;
  auto tx = late.tx;
  auto guard = std::make_shared<std::optional<rt::MutexGuard>>();
  run([s, guard]() -> rt::awaitable<void> {
    auto g = co_await s->hold_events();
    guard->emplace(std::move(g));
  });
  auto task = spawn(ex(), [e, tx]() -> rt::awaitable<Result<void>> {
    auto op = e->chats().hub().attach_tail("s-1", "late", 0, false, std::nullopt, 9, tx);
    auto res = co_await std::move(op);
    co_return res;
  });
  settle();
  late.rx.close();
  late.rx = Line::Receiver();
  guard->reset();
  auto res = run([task]() mutable -> rt::awaitable<Result<void>> {
    auto v = co_await task.join();
    co_return v;
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(wire::into_rpc_error(res.error()).message, "connection closed while attaching subscription");
  EXPECT_EQ(engine->subs()->size(), 0u);
}

TEST_F(AttachTest, ColdPreparationsAreBoundedDaemonWide) {
  auto s = load("s-1");
  notices(s, 1100);
  // Two preparations already running elsewhere.
  auto e = engine;
  auto held = run([e]() -> rt::awaitable<rt::SemaphorePermit> {
    auto p = co_await EngineLocksForTests::snapshot_preparations(*e).acquire(kSnapshotPreparations);
    co_return p;
  });
  auto conn = Conn::make();
  auto tx = conn.tx;
  auto task = spawn(ex(), [e, tx]() -> rt::awaitable<Result<void>> {
    auto op = e->chats().hub().attach_tail("s-1", "cold", std::nullopt, false, std::nullopt, 1, tx);
    auto res = co_await std::move(op);
    co_return res;
  });
  // The attach waits for a permit, and has sent nothing meanwhile.
  EXPECT_TRUE(eventually([&] { return EngineLocksForTests::snapshot_preparations(*engine).waiting() == 1; }));
  EXPECT_TRUE(conn.drain().empty());
  held.release();
  auto res = run([task]() mutable -> rt::awaitable<Result<void>> {
    auto v = co_await task.join();
    co_return v;
  });
  ASSERT_TRUE(res.ok());
  auto lines = conn.drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["params"]["event_seq"], 1100);
  EXPECT_EQ(EngineLocksForTests::snapshot_preparations(*engine).available(), kSnapshotPreparations);
}

// The seqs a client ends up holding: covered by the first notification, then the live events after it.
struct Seen {
  std::uint64_t covered = 0;            // high_water_seq or event_seq
  std::vector<std::uint64_t> replayed;  // replay events
  std::vector<std::uint64_t> live;      // `event` notifications, in order
  std::string first;
};

Seen seen_by(const std::vector<json::Value>& lines) {
  Seen out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (i == 0) {
      out.first = l["method"];
      if (out.first == "replay") {
        out.covered = l["params"]["high_water_seq"];
        for (const auto& e : l["params"]["events"]) out.replayed.push_back(e["seq"]);
      } else {
        out.covered = l["params"]["event_seq"];
      }
    } else {
      EXPECT_EQ(l["method"], "event");
      out.live.push_back(l["params"]["seq"]);
    }
  }
  return out;
}

TEST_F(AttachTest, RacingAppendsReachTheClientExactlyOnce) {
  auto s = load("s-1");
  notices(s, 20);
  constexpr int kRuns = 150;
  constexpr int kBurst = 30;  // below the subscription's queue: nobody lags
  std::uint64_t replays = 0, snapshots = 0;
  for (int run_no = 0; run_no < kRuns; ++run_no) {
    const std::uint64_t start = s->log->last_seq();
    const std::optional<std::uint64_t> since =
        run_no % 3 == 2 ? std::nullopt : std::optional<std::uint64_t>(start - static_cast<std::uint64_t>(run_no % 5));
    auto conn = Conn::make();
    auto e = engine;
    auto tx = conn.tx;
    const std::string sub = "r" + std::to_string(run_no);
    run([this, e, s, tx, since, sub, run_no]() -> rt::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto publisher = spawn(ex, [e, s]() -> rt::awaitable<void> {
        for (int i = 0; i < kBurst; ++i) {
          auto op = e->chats().hub().on_event("s-1", s, ev::Notice{"info", "race"});
          co_await std::move(op);
        }
      });
      auto attacher = spawn(ex, [e, tx, since, sub, run_no]() -> rt::awaitable<void> {
        auto op = e->chats().hub().attach_tail("s-1", sub, since, false, std::nullopt,
                                               100 + static_cast<std::uint64_t>(run_no), tx);
        auto r = co_await std::move(op);
        EXPECT_TRUE(r.ok());
      });
      co_await publisher.join();
      co_await attacher.join();
    });
    const std::uint64_t end = s->log->last_seq();
    ASSERT_EQ(end, start + kBurst);
    std::vector<json::Value> lines;
    for (int tries = 0; tries < 200; ++tries) {
      for (auto& l : conn.drain()) lines.push_back(std::move(l));
      if (!lines.empty()) {
        auto got = seen_by(lines);
        if (got.covered + got.live.size() >= end) break;
      }
      settle();
    }
    SCOPED_TRACE("run " + std::to_string(run_no));
    ASSERT_FALSE(lines.empty());
    Seen got = seen_by(lines);
    (got.first == "replay" ? replays : snapshots) += 1;
    // Replayed: exactly since+1 .. covered.
    if (got.first == "replay") {
      ASSERT_TRUE(since);
      std::vector<std::uint64_t> want;
      for (std::uint64_t q = *since + 1; q <= got.covered; ++q) want.push_back(q);
      EXPECT_EQ(got.replayed, want);
    }
    // Live: exactly covered+1 .. end, in order; nothing twice, nothing missing.
    std::vector<std::uint64_t> want_live;
    for (std::uint64_t q = got.covered + 1; q <= end; ++q) want_live.push_back(q);
    EXPECT_EQ(got.live, want_live);
    engine->chats().hub().detach(100 + static_cast<std::uint64_t>(run_no), sub);
    if (HasFailure()) break;
  }
  EXPECT_GT(replays, 0u);
  EXPECT_GT(snapshots, 0u);
}

// An attach done at once has queued its notification when it returns: an event published right after it
// reaches the client once, after the notification, whether the writer was waiting or not.
TEST_F(AttachTest, AnEventAfterAnAttachDoneAtOnceFollowsItsNotification) {
  auto s = load("s-1");
  notices(s, 40);
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "a waiting writer" : "nobody waiting");
    // The kept texts reach the log's end.
    auto warm = Conn::make();
    ASSERT_TRUE(attach("s-1", warm, {.since = 20, .sub = "warm", .conn_id = 1}).ok());
    auto conn = Conn::make();
    auto lines = std::make_shared<std::vector<json::Value>>();
    auto rx = std::make_shared<Line::Receiver>(std::move(conn.rx));
    // Until the reply, the one line with an id.
    auto take = [rx, lines]() -> rt::awaitable<void> {
      while (auto l = co_await rx->recv()) {
        for (std::optional<text::Line> at = std::move(l); at; at = rx->try_recv()) {
          lines->push_back(json::Value::parse(at->str()));
          if (lines->back().contains("id")) co_return;
        }
      }
    };
    std::optional<rt::JoinHandle<void>> receiver;
    if (waiting) {
      receiver.emplace(spawn(ex(), take));
      settle();
    }
    const std::uint64_t last = s->log->last_seq();
    auto now = attach_at_once("s-1", conn, {.since = 20, .sub = "sub", .conn_id = 2});
    ASSERT_TRUE(now && now->ok());
    notices(s, 1);
    EXPECT_EQ(conn.tx.try_send_last(text::Line(R"({"id":1,"result":{}})")), rt::TrySend::sent);
    if (!receiver) receiver.emplace(spawn(ex(), take));
    run([&receiver]() -> rt::awaitable<void> { co_await receiver->join(); });
    engine->chats().hub().detach(2, "sub");
    ASSERT_GE(lines->size(), 2u);
    Seen got = seen_by(std::vector<json::Value>(lines->begin(), lines->end() - 1));
    EXPECT_EQ(got.first, "replay");
    ASSERT_FALSE(got.replayed.empty());
    EXPECT_EQ(got.replayed.front(), 21u);
    EXPECT_EQ(got.covered, last);
    EXPECT_EQ(got.live, std::vector<std::uint64_t>{last + 1});
    EXPECT_EQ(lines->back()["id"], 1);
  }
}

TEST_F(AttachTest, ALaggingSubscriberIsDetachedWhileOthersGoOn) {
  auto s = load("s-1");
  auto slow = Conn::make(1);  // the notification fills it; nothing is read after
  auto fast = Conn::make();
  ASSERT_TRUE(attach("s-1", slow, {.since = 0, .sub = "slow", .conn_id = 1}).ok());
  ASSERT_TRUE(attach("s-1", fast, {.since = 0, .sub = "fast", .conn_id = 2}).ok());
  // 64 wait in the slow subscription's backlog (one more in its drainer's hand); the next one detaches it.
  notices(s, 70);
  settle();
  EXPECT_EQ(engine->subs()->size(), 1u);
  std::vector<json::Value> got;
  for (int i = 0; i < 20 && got.size() < 71; ++i) {
    for (auto& l : fast.drain()) got.push_back(std::move(l));
    settle();
  }
  EXPECT_EQ(got.size(), 71u);  // the replay and every event
  std::vector<json::Value> slow_lines;
  for (int i = 0; i < 20; ++i) {
    for (auto& l : slow.drain()) slow_lines.push_back(std::move(l));
    if (!slow_lines.empty() && slow_lines.back()["method"] == "detached") break;
    settle();
  }
  ASSERT_FALSE(slow_lines.empty());
  EXPECT_EQ(slow_lines.front()["method"], "replay");
  EXPECT_EQ(slow_lines.back()["params"]["reason"], "lagged");
  EXPECT_EQ(slow_lines.back()["params"]["subscription_id"], "slow");
}

}  // namespace
}  // namespace qz::engine::testing
