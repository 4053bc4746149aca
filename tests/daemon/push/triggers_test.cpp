// Push triggers through the engine's event hub, with the grace held by the test (no 20-second waits), a
// stand-in relay and a stand-in Slack on 127.0.0.1 that record what reaches them.

#include <gtest/gtest.h>

#include <atomic>

#include "common/http_stub.hpp"
#include "core/db/push.hpp"
#include "common/log_capture.hpp"
#include "common/sql_beside.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/notify/host_label.hpp"
#include "daemon/push/phone.hpp"
#include "daemon/push/triggers.hpp"
#include "daemon/slack/slack.hpp"
#include "support/rt/time.hpp"

namespace qz::push {
namespace {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
using protocol::ids::SessionState;
using qz::testing::HttpStub;
using qz::testing::StubReply;
using qz::testing::StubRequest;
using testing::Phone;

rt::awaitable<void> until_open(std::shared_ptr<std::atomic<bool>> open) {
  while (!open->load()) co_await rt::sleep_for(std::chrono::milliseconds(1));
}

class TriggersTest : public engine::testing::EngineTest {
 protected:
  TriggersTest() {
    relay.route("POST", "/api/push/send", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
    api.route("POST", "/api/conversations.open",
              [](const StubRequest&) { return StubReply::json(200, R"({"ok":true,"channel":{"id":"D1"}})"); });
    api.route("POST", "/api/chat.postMessage",
              [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
    slack::Options so;
    so.config_path = dir.path() / "slack.json";
    so.api_base = api.origin() + "/api/";
    slack_ = std::make_shared<slack::Slack>(so);

    TriggerOptions o;
    o.grace = [open = open] { return until_open(open); };
    o.presence = presence = std::make_shared<Presence>([this] { return clock; });
    o.slack = slack_;
    o.agent_name = [](const protocol::session::SessionMeta&) { return std::string("Claude Code"); };
    auto r = std::make_shared<Relay>();
    r->site_origin = [origin = relay.origin()]() -> Result<std::string> { return origin; };
    o.relay = r;
    triggers = std::make_shared<Triggers>(std::make_shared<core::db::PushStore>(db), o);
    engine->chats().hub().observe(triggers);
    s = load(kChat);
  }

  void phone(const std::string& id, const Phone& p, bool muted = false) {
    core::db::PushDeviceRow d{id, "ios", "grant-" + id, "", "host-" + id, "direct", p.key(), false, ++created};
    ASSERT_TRUE(core::db::PushStore(db).upsert_push_device(d).ok());
    if (muted) { ASSERT_TRUE(core::db::PushStore(db).set_push_device_muted(id, true).ok()); }
  }
  void slack_on() { ASSERT_TRUE(slack_->set("xoxb-1111-secret", "U1", "acme", std::string("studio")).ok()); }

  // Ends the grace of every waiting task and waits until they are done.
  void end_grace() {
    open->store(true);
    ASSERT_TRUE(eventually([&] { return triggers->running() == 0; }));
  }

  // Public: the case table's steps call them.
 public:
  void fire(ev::EventPayload p) { hub(s, std::move(p)); }
  engine::SessionPtr chat() { return s; }
  void ask(ap::ApprovalSubject subject, std::string approval = "a1") {
    hub(s, ev::StateChanged{SessionState::requires_action});
    auto r = engine::testing::command_approval(std::move(approval), kChat);
    r.subject = std::move(subject);
    hub(s, ev::ApprovalRequested{r});
  }

 protected:
  // What reached the relay, opened with the phone's key.
  std::vector<json::Value> pushes(const Phone& p, const std::string& device = "d1") {
    std::vector<json::Value> out;
    for (const auto& r : relay.requests()) {
      auto body = json::Value::parse(r.body);
      if (body["grant"] != "grant-" + device) continue;
      auto opened = p.open(body["sealed"].get<std::string>());
      EXPECT_TRUE(opened) << "the payload does not open with the phone's key";
      if (opened) out.push_back(json::Value::parse(*opened));
    }
    return out;
  }
  std::vector<std::string> dms() {
    std::vector<std::string> out;
    for (const auto& r : api.requests())
      if (r.path() == "/api/chat.postMessage") out.push_back(r.body);
    return out;
  }

  static constexpr const char* kChat = "s-11111111-2222-4333-8444-555555555555";
  qz::testing::LogCapture logs;
  HttpStub relay;
  HttpStub api;
  std::shared_ptr<slack::Slack> slack_;
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::shared_ptr<Presence> presence;
  std::shared_ptr<Triggers> triggers;
  engine::SessionPtr s;
  std::int64_t created = 0;
};

struct TriggerCase {
  std::string name;
  std::function<void(TriggersTest&)> fire;
  std::string kind;
  std::string summary;
  std::string dm_phrase;
};

class EachTrigger : public TriggersTest, public ::testing::WithParamInterface<int> {
 protected:
  static std::vector<TriggerCase> cases() {
    return {
        {"approval",
         [](TriggersTest& t) {
           t.ask(ap::CommandSubject{{"git", "push", "--force"}, "/"});
         },
         "approval", "Run: git push --force", "needs%20your%20input%20on"},
        {"question",
         [](TriggersTest& t) {
           t.ask(ap::QuestionSubject{"Which  branch\nshould I use?", {}});
         },
         "approval", "Which branch should I use?", "needs%20your%20input%20on"},
        {"failure",
         [](TriggersTest& t) {
           t.fire(ev::TurnFailed{"t1", " the  model\tfailed ", std::nullopt});
         },
         "failed", "the model failed", "failed%20on"},
        {"completion",
         [](TriggersTest& t) {
           t.chat()->know_agent_message("All done.");
           t.fire(ev::TurnCompleted{"t1", std::nullopt});
         },
         "completed", "All done.", "finished%20on"},
    };
  }
  const TriggerCase& the_case() {
    static const auto all = cases();
    return all[GetParam()];
  }
};

TEST_P(EachTrigger, NotifiesOnceAfterTheGraceWhenNobodyLooks) {
  Phone p;
  phone("d1", p);
  slack_on();
  the_case().fire(*this);
  EXPECT_TRUE(relay.requests().empty());  // nothing before the grace ends
  end_grace();
  auto got = pushes(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["host_id"], "host-d1");
  EXPECT_EQ(got[0]["host_label"], host_label());
  EXPECT_EQ(got[0]["session_id"], kChat);
  EXPECT_EQ(got[0]["kind"], the_case().kind);
  EXPECT_EQ(got[0]["title"], "proj");
  EXPECT_EQ(got[0]["summary"], the_case().summary);
  ASSERT_EQ(dms().size(), 1u);
  EXPECT_NE(dms()[0].find("%2Aproj%2A%20" + the_case().dm_phrase + "%20%2Astudio%2A%20%C2%B7%20Claude%20Code"),
            std::string::npos)
      << dms()[0];
}

TEST_P(EachTrigger, AClientShowingTheChatHoldsEverythingBack) {
  Phone p;
  phone("d1", p);
  slack_on();
  the_case().fire(*this);
  presence->set(kChat, true);
  clock += std::chrono::seconds(59);
  end_grace();
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(dms().empty());
}

TEST_P(EachTrigger, AMutedChatStaysQuiet) {
  Phone p;
  phone("d1", p);
  slack_on();
  ASSERT_TRUE(core::db::PushStore(db).set_push_mute(kChat, true).ok());
  the_case().fire(*this);
  end_grace();
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(dms().empty());
}

TEST_P(EachTrigger, AMutedPhoneIsSkippedAndTheOthersGetIt) {
  Phone muted, heard;
  phone("d1", muted, true);
  phone("d2", heard);
  slack_on();
  the_case().fire(*this);
  end_grace();
  EXPECT_TRUE(pushes(muted, "d1").empty());
  EXPECT_EQ(pushes(heard, "d2").size(), 1u);
  EXPECT_EQ(dms().size(), 1u);
}

TEST_P(EachTrigger, SeenOrAnsweredBeforeTheGraceEndsSendsNothing) {
  Phone p;
  phone("d1", p);
  slack_on();
  the_case().fire(*this);
  if (the_case().kind == "approval") hub(s, ev::ApprovalResolved{"a1", "allowed"});
  else s->update_meta([](protocol::session::SessionMeta& m) { m.last_seen_seq = m.attention_seq; });
  end_grace();
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(dms().empty());
}

TEST_P(EachTrigger, RelayFailuresAreLoggedAndGonePhonesForgotten) {
  Phone a, b, c;
  phone("d1", a);
  phone("d2", b);
  phone("d3", c);
  relay.route("POST", "/", [](const StubRequest& r) {
    auto body = json::Value::parse(r.body);
    if (body["grant"] == "grant-d1") return StubReply::json(410, R"({"gone":true,"reason":"Unregistered"})");
    if (body["grant"] == "grant-d2") return StubReply{503, {}, "<html>busy</html>", {}};
    return StubReply::json(200, R"({"ok":true})");
  });
  the_case().fire(*this);
  end_grace();
  EXPECT_EQ(pushes(c, "d3").size(), 1u);  // the later phones are still tried
  EXPECT_EQ(logs.count("push: relay refused"), 2u);
  EXPECT_NE(logs.all().find("relay answered 503 Service Unavailable"), std::string::npos);
  auto rows = core::db::PushStore(db).list_push_devices();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].device_id, "d2");
}

std::string trigger_name(const ::testing::TestParamInfo<int>& info) {
  static const char* names[] = {"approval", "question", "failure", "completion"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Triggers, EachTrigger, ::testing::Range(0, 4), trigger_name);

TEST_F(TriggersTest, PresenceHoldsForSixtySecondsAndEndsWhenTheClientLeaves) {
  Phone p;
  phone("d1", p);
  s->know_agent_message("done");
  hub(s, ev::TurnCompleted{"t1", std::nullopt});
  presence->set(kChat, true);
  clock += std::chrono::seconds(60);
  end_grace();
  EXPECT_EQ(pushes(p).size(), 1u);

  open->store(false);
  hub(s, ev::TurnCompleted{"t2", std::nullopt});
  presence->set(kChat, true);
  presence->set(kChat, false);
  end_grace();
  EXPECT_EQ(pushes(p).size(), 2u);
}

TEST_F(TriggersTest, OnlyTheLatestAttentionEventIsNotified) {
  Phone p;
  phone("d1", p);
  ask(ap::CommandSubject{{"ls"}, "/"}, "a1");
  ask(ap::ToolSubject{"WebFetch", nullptr}, "a2");
  s->know_agent_message("finished");
  hub(s, ev::TurnFailed{"t1", "boom", std::nullopt});
  hub(s, ev::TurnCompleted{"t1", std::nullopt});
  end_grace();
  auto got = pushes(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "completed");
  // A mark below the event's seq does not stop it.
  open->store(false);
  hub(s, ev::TurnCompleted{"t2", std::nullopt});
  s->update_meta([](protocol::session::SessionMeta& m) { m.last_seen_seq = m.attention_seq - 1; });
  end_grace();
  EXPECT_EQ(pushes(p).size(), 2u);
}

TEST_F(TriggersTest, NoPhonesAndNoSlackSendNothingAndLogNothing) {
  hub(s, ev::TurnFailed{"t1", "boom", std::nullopt});
  end_grace();
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(logs.count("push:"), 0u) << logs.all();
  EXPECT_EQ(logs.count("slack:"), 0u) << logs.all();
}

TEST_F(TriggersTest, AStorageFailureIsLoggedAndSendsNothing) {
  Phone p;
  phone("d1", p);
  slack_on();
  ASSERT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE push_mute"));
  hub(s, ev::TurnFailed{"t1", "boom", std::nullopt});
  end_grace();
  EXPECT_EQ(logs.count("push: sending failed"), 1u);
  EXPECT_NE(logs.all().find("reading push mute"), std::string::npos);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(dms().empty());
}

TEST_F(TriggersTest, StoppingDuringTheGraceDropsTheTaskWithoutSending) {
  Phone p;
  phone("d1", p);
  slack_on();
  hub(s, ev::TurnFailed{"t1", "boom", std::nullopt});
  EXPECT_EQ(triggers->running(), 1u);
  auto t = triggers;
  run([t]() -> rt::awaitable<void> {
    auto stopping = t->stop();
    co_await std::move(stopping);
  });
  open->store(true);
  EXPECT_EQ(triggers->running(), 0u);
  // A daemon started afterwards on the same data has no task for the old event.
  hub(s, ev::TurnFailed{"t1", "again", std::nullopt});
  EXPECT_EQ(triggers->running(), 0u);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(dms().empty());
}

TEST_F(TriggersTest, SlackRateLimitDropsTheDmButNotThePush) {
  Phone p;
  phone("d1", p);
  slack_on();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(slack_->take_slot());
  hub(s, ev::TurnFailed{"t1", "boom", std::nullopt});
  end_grace();
  EXPECT_TRUE(dms().empty());
  EXPECT_EQ(logs.count("slack: DM dropped, over 20 in 10 min"), 1u);
  EXPECT_EQ(pushes(p).size(), 1u);
}

TEST(PushText, TitlesAndSummaries) {
  EXPECT_EQ(push_title(""), "New chat");
  EXPECT_EQ(push_title(" \t "), "New chat");
  EXPECT_EQ(push_title("  spaced  "), "  spaced  ");
  const std::string s120(120, 'x');
  EXPECT_EQ(push_summary(s120), s120);
  EXPECT_EQ(push_summary(s120 + "y"), std::string(119, 'x') + "\u2026");
  EXPECT_EQ(push_summary(std::string(118, 'x') + " yy"), std::string(118, 'x') + "\u2026");
  EXPECT_EQ(push_summary(std::string(60, 'a') + std::string(70, 'b')),
            std::string(60, 'a') + std::string(59, 'b') + "\u2026");
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 119; ++i) cut += "\u00e9";
  EXPECT_EQ(push_summary(wide), cut + "\u2026");
  EXPECT_EQ(push_summary("  a \n\t b  "), "a b");
  EXPECT_EQ(raw_summary(ev::ApprovalRequested{engine::testing::command_approval("a", "s")}, std::nullopt), "Run: ls");
  auto none = engine::testing::command_approval("a", "s");
  none.subject = ap::CommandSubject{{}, "/"};
  EXPECT_EQ(push_summary(raw_summary(ev::ApprovalRequested{none}, std::nullopt)), "Run:");
  none.subject = ap::FileWriteSubject{"src/a.c", {}};
  EXPECT_EQ(raw_summary(ev::ApprovalRequested{none}, std::nullopt), "Write: src/a.c");
  none.subject = ap::InteractionSubject{};
  EXPECT_EQ(raw_summary(ev::ApprovalRequested{none}, std::nullopt), "Needs your answer");
  EXPECT_EQ(raw_summary(ev::TurnCompleted{"t", std::nullopt}, std::nullopt), "");
}

}  // namespace
}  // namespace qz::push
