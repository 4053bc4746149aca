// The review methods over a served socket: draft comments, sending them into the chat exactly once, the
// reviewed watermark, the review queue and diff (real git), and reviewer chats with their findings, all
// with chats whose harnesses are the scripted fake harness.

#include <regex>

#include "core/git/git_fixture.hpp"
#include "core/db/review.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/rpc/review/review.hpp"
#include "daemon/rpc/session_fixture.hpp"
#include "core/db/sessions.hpp"
#include "daemon/app/stores.hpp"

namespace qz::rpc::testing {
namespace {

namespace ev = protocol::events;
namespace it = protocol::items;
namespace pr = protocol::review;
using json::Value;

// Every prompt starts a turn that says `reply` as its agent message and completes; three turns, enough for
// any chat in these tests.
std::string turns_saying(const std::string& reply) {
  std::string turn =
      "expect \"op\":\"prompt\".*\"turn\":\"(t-[0-9]+)\"\n"
      "send {\"type\":\"turn_started\",\"turn\":\"$1\"}\n"
      "send {\"type\":\"item_completed\",\"item_id\":\"a-$1\",\"payload\":{\"type\":\"agent_message\",\"content\":"
      "[{\"type\":\"text\",\"text\":\"" +
      reply +
      "\"}]}}\n"
      "send {\"type\":\"turn_completed\",\"turn\":\"$1\",\"usage\":null}\n";
  return turn + turn + turn + "hang\n";
}

// Dispatch stands in for collaboration's: the reviewer chat is made by the engine on the test's fake
// harness and prompted with what the dispatch was asked to say.
struct ReviewServices : RpcServices {
  std::weak_ptr<engine::Engine> engine;
  std::vector<std::pair<protocol::session::SessionMeta, protocol::params::CollabDispatchParams>> asked;
  bool answer_without_id = false;

  rt::awaitable<DispatchAnswer> dispatch_chat(protocol::session::SessionMeta caller,
                                              protocol::params::CollabDispatchParams request) override {
    {
      std::lock_guard g(m);
      asked.emplace_back(caller, request);
    }
    if (answer_without_id) co_return DispatchAnswer(protocol::collab::CollabDispatched{"local/x", {}, std::nullopt});
    auto e = engine.lock();
    engine::CreateSessionParams p;
    p.workspace_path = request.folder.value_or("");
    p.harness = "codex";
    p.title = request.title;
    p.approval_mode = "ask";
    auto creating = e->chats().launcher().create_session(std::move(p));
    auto made = co_await std::move(creating);
    if (!made.ok()) co_return DispatchAnswer(qz::collab::CollabError::engine(made.error()));
    adapters::ContentBlocks brief{it::TextBlock{request.prompt}};
    auto prompting = e->chats().turns().prompt(made->id, std::move(brief));
    auto turn = co_await std::move(prompting);
    if (!turn.ok()) co_return DispatchAnswer(qz::collab::CollabError::engine(turn.error()));
    protocol::collab::CollabStatus status;
    status.session_id = made->id;
    status.state = protocol::ids::SessionState::running;
    co_return DispatchAnswer(protocol::collab::CollabDispatched{"local/" + made->id, std::move(status), std::nullopt});
  }
};

class ReviewRpc : public SessionRpcTest {
 protected:
  ReviewRpc() {
    rs = std::make_shared<ReviewServices>();
    svc = rs;
    ports.harness = rs;
    ports.collab = rs;
    db = *core::db::Db::open(dir.path() / "review.sqlite3");
    engine = *engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    rs->engine = engine;
    peer.emplace(connect());
  }

  Value call(const std::string& method, const std::string& params = "") { return peer->call(method, params); }
  Value ok(const std::string& method, const std::string& params = "") {
    Value r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params << ": " << r.dump();
    return r.contains("result") ? r["result"] : Value();
  }
  std::string err(const std::string& method, const std::string& params = "") { return error_of(call(method, params)); }

  // The chat's files changed up to `seq`.
  static void changed(const engine::SessionPtr& s, std::uint64_t seq) {
    engine::SessionLocksForTests::edit_work(*s, [&](auto& w) {
      w.last_change_seq = seq;
      w.last_change_ms = 1000 + seq;
    });
  }
  Value add(const std::string& session, const std::string& rest) {
    return ok("review.comment_add", R"({"session_id":")" + session + R"(","checkout":"/w",)" + rest + "}")["comment"];
  }
  Value send(const std::string& session, const std::string& delivery, std::uint64_t seq) {
    return call("review.send", R"({"session_id":")" + session + R"(","delivery_id":)" + wire::json_string(delivery) +
                                   ",\"reviewed_seq\":" + std::to_string(seq) + "}");
  }
  std::vector<Value> comments(const std::string& session) {
    const Value listed = ok("review.comment_list", R"({"session_id":")" + session + R"("})");
    std::vector<Value> out;
    for (const auto& c : listed["comments"]) out.push_back(c);
    return out;
  }
  // The texts of the prompts (or steers) the chats' harnesses were given, in order.
  std::vector<std::string> sent(const std::string& op) {
    std::vector<std::string> out;
    if (!adapter) return out;
    for (const auto& l : adapter->sent()) {
      Value v = Value::parse(l);
      if (v["op"] == op) out.push_back(v["content"][0]["text"]);
    }
    return out;
  }
  // Reviews handed to harnesses: a chat whose last turn has not finished yet is steered.
  std::size_t delivered() { return sent("prompt").size() + sent("steer").size(); }
  std::optional<std::uint64_t> stored_reviewed(const std::string& id) {
    auto row = core::db::SessionStore(db).get_session(id);
    EXPECT_TRUE(row.ok() && *row);
    return row.ok() && *row ? (*row)->reviewed_seq : std::nullopt;
  }

  std::shared_ptr<ReviewServices> rs;
  std::optional<Peer> peer;
};

TEST_F(ReviewRpc, CommentsAreAddedListedAndDeleted) {
  load("s-1");
  auto first = add("s-1", R"("path":"  src/a.txt ","line_start":12,"line_end":3,"excerpt":"x\ny","body":"  fix\n")");
  std::string keys;
  for (auto k = first.begin(); k != first.end(); ++k) keys += k.key() + " ";
  EXPECT_EQ(keys, "id session_id checkout path line_start line_end side excerpt body created_at_ms ");
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("rc-[0-9a-f]{32}"))) << first["id"];
  EXPECT_EQ(first["session_id"], "s-1");
  EXPECT_EQ(first["checkout"], "/w");
  EXPECT_EQ(first["path"], "src/a.txt");
  EXPECT_EQ(first["line_start"], 12);
  EXPECT_EQ(first["line_end"], 12) << "never below line_start";
  EXPECT_EQ(first["side"], "new");
  EXPECT_EQ(first["excerpt"], "x\ny");
  EXPECT_EQ(first["body"], "fix");

  auto overall = add("s-1", R"("path":" \t","side":"old","line_start":4,"body":"all good?")");
  EXPECT_TRUE(overall["path"].is_null()) << "a blank path is an overall comment";
  EXPECT_EQ(overall["side"], "old");
  EXPECT_EQ(overall["line_end"], 4);
  auto nulls = add("s-1", R"("path":null,"side":null,"body":"b")");
  EXPECT_TRUE(nulls["path"].is_null());
  EXPECT_EQ(nulls["side"], "new");

  // Listed by time, then id (comments of one millisecond come in id order).
  std::vector<Value> expected{first, overall, nulls};
  std::stable_sort(expected.begin(), expected.end(), [](const Value& a, const Value& b) {
    return std::pair(a["created_at_ms"].get<std::uint64_t>(), a["id"].get<std::string>()) <
           std::pair(b["created_at_ms"].get<std::uint64_t>(), b["id"].get<std::string>());
  });
  EXPECT_EQ(comments("s-1"), expected);

  // Refusals store nothing.
  struct Case {
    std::string method, params, answer;
  };
  const std::vector<Case> refusals = {
      {"review.comment_add", R"({"session_id":"s-1","checkout":"/w","body":" \n\t "})",
       "-32602 a comment needs a body"},
      {"review.comment_add", R"({"session_id":"s-9","checkout":"/w","body":"b"})", "-32001 unknown session s-9"},
      {"review.comment_add", R"({"session_id":"s-1","checkout":"/w"})", "-32602 invalid params: missing field `body`"},
      {"review.comment_add", R"({"session_id":"s-1","checkout":"/w","body":"b","line_start":null})", ""},
      {"review.comment_add", R"({"session_id":"s-1","checkout":"/w","body":"b","color":"red"})", ""},
      {"review.comment_list", R"({"session_id":"s-9"})", "-32001 unknown session s-9"},
      {"review.comment_delete", R"({"comment_id":"rc-never"})", "-32001 unknown comment rc-never"},
      {"review.comment_delete", R"({})", "-32602 invalid params: missing field `comment_id`"},
      {"review.comment_edit", R"({})", "-32601 unknown method: review.comment_edit"},
  };
  for (const auto& c : refusals) {
    const std::string got = err(c.method, c.params);
    if (c.answer.empty()) EXPECT_TRUE(got.starts_with("-32602 invalid params: ")) << c.params << " -> " << got;
    else EXPECT_EQ(got, c.answer) << c.params;
  }
  EXPECT_EQ(comments("s-1").size(), 3u);

  EXPECT_EQ(ok("review.comment_delete", R"({"comment_id":")" + overall["id"].get<std::string>() + R"("})"),
            Value::object());
  EXPECT_EQ(err("review.comment_delete", R"({"comment_id":")" + overall["id"].get<std::string>() + R"("})"),
            "-32001 unknown comment " + overall["id"].get<std::string>());
  EXPECT_EQ(comments("s-1").size(), 2u);
}

TEST_F(ReviewRpc, CommentsOfOneMillisecondListInIdOrder) {
  load("s-1");
  for (const char* id : {"rc-b", "rc-c", "rc-a"})
    ASSERT_TRUE(core::db::ReviewStore(db)
                    .add_review_draft(pr::ReviewComment{id, "s-1", "/w", std::nullopt, 0, 0, "new", "", "x", 5})
                    .ok());
  std::vector<std::string> ids;
  for (const auto& c : comments("s-1")) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"rc-a", "rc-b", "rc-c"}));
}

TEST(ReviewCompose, FilesFirstThenOverallWithRangesAndQuotes) {
  auto draft = [](std::optional<std::string> path, std::uint32_t from, std::uint32_t to, std::string excerpt,
                  std::string body) {
    return pr::ReviewComment{"rc", "s", "/w", std::move(path), from, to, "new", std::move(excerpt), std::move(body), 0};
  };
  struct Case {
    std::vector<pr::ReviewComment> drafts;
    std::string text;
  };
  const std::string head = "Review comments on your changes:\n";
  const Case cases[] = {
      {{draft("src/a.txt", 3, 3, "x\r\ny", "fix")}, head + "\nsrc/a.txt:3\n> x\n> y\nfix\n"},
      {{draft("src/a.txt", 3, 7, "x\n", "fix")}, head + "\nsrc/a.txt:3-7\n> x\nfix\n"},
      {{draft("a.txt", 7, 5, "", "b")}, head + "\na.txt:7\nb\n"},
      {{draft(std::nullopt, 0, 0, "", "overall one"), draft("a.txt", 1, 1, "", "f1"),
        draft("b.txt", 2, 4, "a\n\nb", "f2")},
       head + "\na.txt:1\nf1\n\nb.txt:2-4\n> a\n> \n> b\nf2\n\n(overall) overall one\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(review::compose(c.drafts), c.text);
}

TEST_F(ReviewRpc, SendPromptsAnIdleChatOnceAndFinishes) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  changed(s, 7);
  add("s-1", R"("path":"src/a.txt","line_start":3,"excerpt":"x\r\ny","body":"fix")");
  add("s-1", R"("body":"looks fine otherwise")");
  const std::uint64_t version = engine->subs()->list_version();

  EXPECT_EQ(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":7})").dump(),
            R"({"turn_id":"t-1","steered":false})");
  EXPECT_EQ(sent("prompt"), (std::vector<std::string>{"Review comments on your changes:\n\nsrc/a.txt:3\n> x\n> y\nfix\n"
                                                      "\n(overall) looks fine otherwise\n"}));
  EXPECT_TRUE(comments("s-1").empty()) << "a completed delivery's drafts are gone";
  EXPECT_EQ(stored_reviewed("s-1"), 7u);
  EXPECT_EQ(s->meta_copy().reviewed_seq, 7u);
  EXPECT_GT(engine->subs()->list_version(), version) << "list waiters are woken";

  // A retry answers the recorded outcome and delivers nothing; another watermark under the same id is refused.
  EXPECT_EQ(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":7})").dump(),
            R"({"turn_id":"t-1","steered":false})");
  EXPECT_EQ(error_of(send("s-1", "d-1", 6)), "-32602 delivery_id already belongs to a different reviewed watermark");
  EXPECT_EQ(sent("prompt").size(), 1u);
  // Nothing left to send.
  EXPECT_EQ(error_of(send("s-1", "d-2", 7)), "-32602 nothing to send: no draft comments");
  EXPECT_FALSE(*core::db::ReviewStore(db).review_delivery("s-1", "d-2"));
}

TEST_F(ReviewRpc, DraftsDeliveriesAndTheWatermarkOutliveADaemonRestart) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  changed(s, 7);
  add("s-1", R"("body":"sent before the restart")");
  ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":7})");
  add("s-1", R"("path":"a.txt","line_start":2,"body":"still a draft")");

  auto old = engine;
  run([old]() -> rt::awaitable<void> {
    auto op = old->shutdown();
    co_await std::move(op);
  });
  db = *core::db::Db::open(dir.path() / "review.sqlite3");
  engine = *engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
  rs->engine = engine;
  ASSERT_TRUE(engine->chats().table().rehydrate().ok());
  peer.emplace(connect());

  const auto drafts = comments("s-1");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["body"], "still a draft");
  EXPECT_EQ(stored_reviewed("s-1"), 7u);
  auto again = engine->chats().table().get_daemon_session("s-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta_copy().reviewed_seq, 7u);
  // The delivery made before the restart answers its recorded outcome and is not delivered again.
  EXPECT_EQ(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":7})").dump(),
            R"({"turn_id":"t-1","steered":false})");
  EXPECT_EQ(error_of(send("s-1", "d-1", 6)), "-32602 delivery_id already belongs to a different reviewed watermark");
  EXPECT_EQ(comments("s-1").size(), 1u);
}

TEST_F(ReviewRpc, DeliveryIdsAndWatermarksAreChecked) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  changed(s, 5);
  struct Case {
    std::string delivery;
    std::uint64_t seq;
    std::string answer;  // empty: delivered
  };
  const std::string refused_id = "-32602 delivery_id must contain 1..=128 bytes";
  const std::string beyond = "-32602 reviewed watermark is beyond the session's completed changes";
  const std::vector<Case> cases = {
      {"", 5, refused_id},   {" \t ", 5, refused_id},        {std::string(129, 'd'), 5, refused_id},
      {"d-high", 6, beyond}, {std::string(128, 'd'), 5, ""}, {" a ", 0, ""},
      {"d-equal", 5, ""},
  };
  for (const auto& c : cases) {
    add("s-1", R"("body":"b")");
    Value r = send("s-1", c.delivery, c.seq);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.contains("result")) << c.delivery << ": " << r.dump();
      auto stored = core::db::ReviewStore(db).review_delivery("s-1", c.delivery);
      EXPECT_TRUE(stored.ok() && *stored) << "stored under the id as sent: '" << c.delivery << "'";
    } else {
      EXPECT_EQ(error_of(r), c.answer) << c.delivery;
    }
    // Refused sends leave the draft pending for the next one.
    EXPECT_EQ(comments("s-1").size(), c.answer.empty() ? 0u : 1u) << c.delivery;
    if (!c.answer.empty()) {
      const auto left = core::db::ReviewStore(db).review_drafts("s-1", true);
      ASSERT_TRUE(left.ok() && left->size() == 1u);
      ASSERT_TRUE(core::db::ReviewStore(db).delete_review_draft(left->front().id).ok());
    }
  }
  EXPECT_EQ(delivered(), 3u);
  EXPECT_EQ(s->meta_copy().reviewed_seq, 5u);
}

TEST_F(ReviewRpc, TwoSendsAtOnceDeliverOnce) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  changed(s, 3);
  add("s-1", R"("body":"one")");
  add("s-1", R"("body":"two")");
  Peer other = connect();
  // Two ids, and the same id twice, all at once.
  const std::uint64_t a = peer->next_id(), b = other.next_id();
  peer->send("review.send", R"({"session_id":"s-1","delivery_id":"d-a","reviewed_seq":3})", a);
  other.send("review.send", R"({"session_id":"s-1","delivery_id":"d-b","reviewed_seq":3})", b);
  Value ra = peer->reply_to(a), rb = other.reply_to(b);
  const bool a_won = ra.contains("result");
  EXPECT_NE(a_won, rb.contains("result")) << ra.dump() << " " << rb.dump();
  EXPECT_EQ(error_of(a_won ? rb : ra), "-32602 nothing to send: no draft comments");
  EXPECT_EQ(sent("prompt").size(), 1u);

  add("s-1", R"("body":"three")");
  const std::uint64_t c = peer->next_id(), d = other.next_id();
  peer->send("review.send", R"({"session_id":"s-1","delivery_id":"d-c","reviewed_seq":3})", c);
  other.send("review.send", R"({"session_id":"s-1","delivery_id":"d-c","reviewed_seq":3})", d);
  Value rc = peer->reply_to(c), rd = other.reply_to(d);
  ASSERT_TRUE(rc.contains("result")) << rc.dump();
  EXPECT_EQ(rc["result"], rd["result"]) << "the retry answers the recorded outcome";
  EXPECT_EQ(delivered(), 2u);
}

TEST_F(ReviewRpc, ARunningChatIsSteered) {
  harness_script("expect \"op\":\"prompt\".*\"turn\":\"(t-[0-9]+)\"\n"
                 "send {\"type\":\"turn_started\",\"turn\":\"$1\"}\n"
                 "hang\n");
  auto s = load("s-1");
  changed(s, 2);
  ok("session.prompt", R"({"session_id":"s-1","content":[{"type":"text","text":"go"}]})");
  ASSERT_TRUE(eventually([&] { return s->meta_copy().state == protocol::ids::SessionState::running; }));
  add("s-1", R"("body":"slow down")");
  EXPECT_EQ(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":2})").dump(),
            R"({"turn_id":null,"steered":true})");
  EXPECT_EQ(sent("steer"), (std::vector<std::string>{"Review comments on your changes:\n\n(overall) slow down\n"}));
  EXPECT_TRUE(comments("s-1").empty());
}

TEST_F(ReviewRpc, AChatThatCannotTakeTheReviewGetsItsDraftsBack) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  // A Codex chat whose harness session id was never stored cannot be resumed.
  s->update_meta([](auto& m) { m.harness = protocol::ids::Harness::codex; });
  add("s-1", R"("body":"b")");
  auto refused = err("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":0})");
  EXPECT_TRUE(refused.starts_with("-32004 cannot resume Codex session s-1")) << refused;
  EXPECT_FALSE(*core::db::ReviewStore(db).review_delivery("s-1", "d-1")) << "released";
  ASSERT_EQ(core::db::ReviewStore(db).review_drafts("s-1", true)->size(), 1u) << "pending again";

  // Once the chat can be resumed, the same id sends them.
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id("s-1", "h-1").ok());
  EXPECT_TRUE(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":0})").contains("turn_id"));
  EXPECT_EQ(sent("prompt").size(), 1u);
}

TEST_F(ReviewRpc, AnUnknownOutcomeKeepsTheDraftsClaimedUntilDeleted) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  auto draft = add("s-1", R"("body":"b")");
  adapter->fail("prompt", "the pipe broke");
  const std::string uncertain = review::uncertain_delivery().message;
  auto first = err("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":0})");
  EXPECT_TRUE(first.starts_with("-32000 ")) << first;
  EXPECT_TRUE(first.ends_with("the pipe broke " + uncertain)) << first;
  adapter->heal("prompt");
  EXPECT_EQ(comments("s-1").size(), 1u) << "listed while claimed";
  EXPECT_EQ(err("review.send", R"({"session_id":"s-1","delivery_id":"d-1","reviewed_seq":0})"), "-32000 " + uncertain);
  EXPECT_EQ(err("review.send", R"({"session_id":"s-1","delivery_id":"d-2","reviewed_seq":0})"), "-32000 " + uncertain);
  EXPECT_TRUE(sent("prompt").empty());
  ok("review.comment_delete", R"({"comment_id":")" + draft["id"].get<std::string>() + R"("})");
  EXPECT_EQ(err("review.send", R"({"session_id":"s-1","delivery_id":"d-2","reviewed_seq":0})"),
            "-32602 nothing to send: no draft comments");
}

TEST_F(ReviewRpc, AnAcceptedDeliveryIsFinishedByTheNextSend) {
  harness_script(turns_saying("ok"));
  auto s = load("s-1");
  changed(s, 9);
  // A delivery the chat took before the daemon stopped, not finished yet; its watermark is below the chat's.
  ASSERT_TRUE(core::db::ReviewStore(db)
                  .add_review_draft(pr::ReviewComment{"rc-old", "s-1", "/w", std::nullopt, 0, 0, "new", "", "old", 1})
                  .ok());
  ASSERT_TRUE(core::db::ReviewStore(db).claim_review_delivery("s-1", "d-old", 5, "text", {"rc-old"}).ok());
  ASSERT_TRUE(
      core::db::ReviewStore(db).accept_review_delivery("s-1", "d-old", pr::ReviewSendResult{"t-0", false}).ok());
  ok("session.set_reviewed", R"({"session_id":"s-1"})");
  EXPECT_EQ(stored_reviewed("s-1"), 9u);

  add("s-1", R"("body":"new")");
  ok("review.send", R"({"session_id":"s-1","delivery_id":"d-new","reviewed_seq":9})");
  EXPECT_EQ(sent("prompt"), (std::vector<std::string>{"Review comments on your changes:\n\n(overall) new\n"}));
  EXPECT_TRUE(core::db::ReviewStore(db).unfinished_review_deliveries("s-1")->empty());
  EXPECT_TRUE(comments("s-1").empty()) << "the old delivery's draft went with its finishing";
  EXPECT_EQ(stored_reviewed("s-1"), 9u) << "finishing never lowers the watermark";
  EXPECT_EQ(ok("review.send", R"({"session_id":"s-1","delivery_id":"d-old","reviewed_seq":5})").dump(),
            R"({"turn_id":"t-0","steered":false})");
}

TEST_F(ReviewRpc, SetReviewedMarksLowersAndRefuses) {
  auto s = load("s-1");
  changed(s, 12);
  const std::uint64_t version = engine->subs()->list_version();
  EXPECT_EQ(ok("session.set_reviewed", R"({"session_id":"s-1","seq":null})"), Value::object());
  EXPECT_EQ(stored_reviewed("s-1"), 12u) << "no seq: everything so far";
  EXPECT_EQ(s->meta_copy().reviewed_seq, 12u);
  EXPECT_GT(engine->subs()->list_version(), version);
  EXPECT_EQ(ok("session.set_reviewed", R"(["s-1",4])"), Value::object());
  EXPECT_EQ(stored_reviewed("s-1"), 4u) << "lowered";

  struct Case {
    std::string params, answer;
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s-1","seq":13})", "-32602 reviewed watermark is beyond the session's completed changes"},
      {R"({"session_id":"s-9"})", "-32001 unknown session s-9"},
      {R"({"seq":1})", "-32602 invalid params: missing field `session_id`"},
      {R"(["s-1",1,2])", ""},
      {R"({"session_id":"s-1","seq":-1})", ""},
  };
  for (const auto& c : cases) {
    const std::string got = err("session.set_reviewed", c.params);
    if (c.answer.empty()) EXPECT_TRUE(got.starts_with("-32602 invalid params: ")) << c.params << " -> " << got;
    else EXPECT_EQ(got, c.answer) << c.params;
  }
  EXPECT_EQ(stored_reviewed("s-1"), 4u);
}

TEST_F(ReviewRpc, QueueListsLoadedChatsWithChanges) {
  auto fresh = load("s-1");
  auto changed_once = load("s-2");
  auto archived = load("s-3");
  auto reviewed = load("s-4");
  changed(changed_once, 3);
  changed(archived, 3);
  archived->update_meta([&](auto& m) { m.archived = true; });
  changed(reviewed, 8);
  ok("session.set_reviewed", R"({"session_id":"s-4"})");
  const std::string expected =
      R"({"sessions":[{"session_id":"s-2","change_seq":3,"reviewed_seq":null,"changed_at_ms":1003},)"
      R"({"session_id":"s-4","change_seq":8,"reviewed_seq":8,"changed_at_ms":1008}]})";
  EXPECT_EQ(ok("review.queue").dump(), expected);
  EXPECT_EQ(ok("review.queue", R"({"no":"such","keys":[1]})").dump(), expected) << "params are not read";
}

TEST_F(ReviewRpc, DiffAnswersTheFilesAndTheWatermarkTheyCover) {
  qz::testing::isolate_git();
  const fs::path proj = fs::canonical(dir.path() / "proj");
  qz::testing::sh(
      proj, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init && echo two >> a.txt");
  engine->workspaces().seed("local", proj.string());
  auto s = load("s-1");
  const std::string params =
      R"({"session_id":"s-1","worktree_path":)" + wire::json_string(proj.string()) + R"(,"base_ref":"main"})";

  auto untouched = ok("review.diff", params);
  EXPECT_EQ(untouched["reviewed_seq"], 0) << "a chat with no changes";
  changed(s, 6);
  auto d = ok("review.diff", params);
  std::string keys;
  for (auto k = d.begin(); k != d.end(); ++k) keys += k.key() + " ";
  EXPECT_EQ(keys, "files reviewed_seq ");
  EXPECT_EQ(d["reviewed_seq"], 6);
  ASSERT_EQ(d["files"].size(), 1u) << d.dump();
  EXPECT_EQ(d["files"][0]["path"], "a.txt");
  EXPECT_EQ(d["files"][0]["status"], "M");
  EXPECT_NE(d["files"][0]["unified"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(ok("worktree.diff",
               R"({"worktree_path":)" + wire::json_string(proj.string()) + R"(,"base_ref":"main"})")["files"],
            d["files"])
      << "the same entries as worktree.diff";

  const std::string outside = (dir.path() / "elsewhere").string();
  EXPECT_EQ(err("review.diff",
                R"({"session_id":"s-1","worktree_path":)" + wire::json_string(outside) + R"(,"base_ref":"main"})"),
            "-32602 worktree_path `" + outside + "` is not inside a registered workspace or a gateway worktree");
  EXPECT_EQ(err("review.diff", R"({"session_id":"s-9","worktree_path":"/x","base_ref":"main"})"),
            "-32001 unknown session s-9");
}

TEST_F(ReviewRpc, AReviewerChatIsDispatchedReadOnlyAndItsFindingsGoBack) {
  harness_script(turns_saying("a.txt:1 high: the loop never ends"));
  auto origin = load("s-1");
  origin->update_meta([&](auto& m) { m.title = "Parser work"; });
  EXPECT_EQ(ok("review.list", R"({"session_id":"s-1"})").dump(), R"({"reviews":[],"origin":null})");
  EXPECT_EQ(err("review.forward", R"({"session_id":"s-1"})"), "-32001 s-1 is not a review chat");

  const std::string checkout = (dir.path() / "proj").string();
  auto started = ok("review.dispatch", R"({"session_id":"s-1","agent_id":"codex","checkout":)" +
                                           wire::json_string(checkout) + R"(,"base_ref":"main"})");
  std::string keys;
  for (auto k = started.begin(); k != started.end(); ++k) keys += k.key() + " ";
  EXPECT_EQ(keys, "session_id handle status ");
  const std::string reviewer = started["session_id"];
  EXPECT_EQ(started["handle"], "local/" + reviewer);
  EXPECT_EQ(started["status"]["session_id"], reviewer);
  {
    std::lock_guard g(rs->m);
    ASSERT_EQ(rs->asked.size(), 1u);
    const auto& [caller, request] = rs->asked[0];
    EXPECT_EQ(caller.id, "s-1");
    EXPECT_EQ(json::to_text(request),
              R"({"token":null,"session_id":"s-1","via":null,"agent_id":"codex","prompt":"Review the changes on this )"
              R"(branch against `main`. List findings as `file:line`, severity, one line each. Do not edit files.",)"
              R"("machine":null,"folder":)" +
                  wire::json_string(checkout) +
                  R"(,"workspace":"shared","model":null,"title":"Review: Parser work","approval_mode":null,)"
                  R"("read_only":true,"request_id":null,"authority":null})");
  }

  // Linked at once; findings only once the reviewer has answered.
  auto listed = ok("review.list", R"({"session_id":"s-1"})");
  ASSERT_EQ(listed["reviews"].size(), 1u) << listed.dump();
  const Value& entry = listed["reviews"][0];
  EXPECT_EQ(entry["session_id"], reviewer);
  EXPECT_EQ(entry["origin_session_id"], "s-1");
  EXPECT_EQ(entry["title"], "Review: Parser work");
  EXPECT_EQ(entry["agent_id"], "codex");
  EXPECT_EQ(entry["archived"], false);
  EXPECT_TRUE(listed["origin"].is_null());
  auto reviewer_session = engine->chats().table().get_daemon_session(reviewer);
  ASSERT_TRUE(reviewer_session);
  ASSERT_TRUE(eventually([&] { return reviewer_session->last_agent_message().has_value(); }));
  auto mine = ok("review.list", "{\"session_id\":\"" + reviewer + "\"}");
  EXPECT_TRUE(mine["reviews"].empty());
  EXPECT_EQ(mine["origin"]["session_id"], reviewer);
  EXPECT_EQ(mine["origin"]["origin_session_id"], "s-1");
  EXPECT_EQ(mine["origin"]["has_findings"], true);

  auto forwarded = ok("review.forward", "{\"session_id\":\"" + reviewer + "\"}");
  EXPECT_EQ(forwarded["origin_session_id"], "s-1");
  const std::string display = engine->harness().agent_info("codex").display_name;
  const auto prompts = sent("prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1],
            "Review findings from " + display + " (Review: Parser work):\n\na.txt:1 high: the loop never ends");
  EXPECT_EQ(forwarded["turn_id"], "t-2");
}

TEST_F(ReviewRpc, FindingsSkipBlankMessagesAndNeedOne) {
  harness_script(turns_saying("ok"));
  load("s-1");
  auto reviewer = load("s-2");
  ASSERT_TRUE(core::db::ReviewStore(db).add_review_chat("s-2", "s-1", 10).ok());
  EXPECT_EQ(err("review.forward", R"({"session_id":"s-2"})"), "-32001 the review chat has no findings yet");
  auto said = [&](std::vector<it::ContentBlock> content) {
    EXPECT_TRUE(reviewer->log->append(ev::ItemCompleted{"a", it::AgentMessage{std::move(content)}}).ok());
  };
  said({it::TextBlock{"first"}, it::TextBlock{"  second \n"}});
  said({it::TextBlock{" \n\t"}});
  EXPECT_EQ(review::findings_text(reviewer), "first\n  second");
  ok("review.forward", R"({"session_id":"s-2"})");
  ASSERT_EQ(sent("prompt").size(), 1u);
  EXPECT_TRUE(sent("prompt")[0].ends_with("(proj):\n\nfirst\n  second")) << sent("prompt")[0];
  EXPECT_EQ(ok("review.list", R"({"session_id":"s-1"})")["reviews"][0]["created_at_ms"], 10);
}

TEST_F(ReviewRpc, DispatchRefusalsAndAnswersWithoutAChat) {
  load("s-1");
  const std::string params = R"({"session_id":"s-1","agent_id":"codex","checkout":"/w","base_ref":"main"})";
  rs->answer_without_id = true;
  EXPECT_EQ(err("review.dispatch", params), "-32000 dispatch answered without a session id");
  EXPECT_TRUE(core::db::ReviewStore(db).review_chats_of("s-1")->empty());
  EXPECT_EQ(err("review.dispatch", R"({"session_id":"s-9","agent_id":"codex","checkout":"/w","base_ref":"main"})"),
            "-32001 unknown session s-9");
  // Without collaboration, the engine's own port refuses plainly.
  engine::CollabPort plain;
  auto e = engine;
  auto answer = run([&plain, e]() -> rt::awaitable<engine::CollabPort::DispatchAnswer> {
    auto op = plain.dispatch_chat(*e->chats().table().get_session("s-1"), protocol::params::CollabDispatchParams{});
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, qz::collab::CollabError::Kind::Internal);
  EXPECT_EQ(answer.error().message, "collaboration dispatch is not available in this build");
}

}  // namespace
}  // namespace qz::rpc::testing
