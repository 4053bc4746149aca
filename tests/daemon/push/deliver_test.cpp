// One push to one phone against a stand-in relay on 127.0.0.1 that records what it receives: the sealed
// payload opens with the phone's key, and each kind of answer gives its outcome.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http_stub.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/push.hpp"
#include "daemon/push/deliver.hpp"
#include "daemon/push/phone.hpp"
#include "support/rt_fixture.hpp"

namespace qz::push {
namespace {

using qz::testing::HttpStub;
using qz::testing::StubReply;
using qz::testing::StubRequest;
using testing::Phone;

class Deliver : public rt::testing::RtTest {
 protected:
  Deliver() {
    auto opened = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(opened.ok());
    db = std::make_shared<core::db::PushStore>(*opened);
    auto r = std::make_shared<Relay>();
    r->site_origin = [origin = relay.origin()]() -> Result<std::string> { return origin; };
    r->timeout = std::chrono::milliseconds(2000);
    via = r;
  }

  core::db::PushDeviceRow row(const Phone& phone, std::string id = "d1") {
    core::db::PushDeviceRow d;
    d.device_id = std::move(id);
    d.platform = "ios";
    d.grant = "grant-1";
    d.pubkey = phone.key();
    d.label = "phone";
    d.host_id = "h-phone";
    d.source = "direct";
    d.created_at = 1;
    EXPECT_TRUE(db->upsert_push_device(d).ok());
    return d;
  }

  PushOutcome send(core::db::PushDeviceRow d, PushPayload p = payload()) {
    auto database = db;
    auto relay_settings = via;
    return run([database, d, p, relay_settings]() -> rt::awaitable<PushOutcome> {
      auto op = deliver(database, d, p, relay_settings);
      auto out = co_await std::move(op);
      co_return out;
    });
  }

  static PushPayload payload() { return {"caller's", "box", "s-1", "approval", "Fix the build", "Run: make"}; }

  bool stored(const std::string& id) {
    auto rows = db->list_push_devices();
    for (const auto& r : *rows)
      if (r.device_id == id) return true;
    return false;
  }

  qz::testing::TempDir dir;
  std::shared_ptr<core::db::PushStore> db;
  HttpStub relay;
  std::shared_ptr<const Relay> via;
};

TEST_F(Deliver, SealsForThePhoneAndPostsToTheRelay) {
  Phone phone;
  relay.route("POST", "/api/push/send", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  auto out = send(row(phone));
  EXPECT_EQ(out, (PushOutcome{"d1", true, false, std::nullopt}));
  ASSERT_EQ(relay.requests().size(), 1u);
  const StubRequest req = relay.requests()[0];
  EXPECT_EQ(req.path(), "/api/push/send");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent").rfind("qz/", 0), 0u);
  auto body = json::Value::parse(req.body);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "grant");
  EXPECT_EQ(body["grant"], "grant-1");
  EXPECT_EQ(body["collapse_id"], "s-1");
  // The phone's own host_id replaces what the caller put there.
  EXPECT_EQ(
      phone.open(body["sealed"].get<std::string>()),
      R"({"host_id":"h-phone","host_label":"box","session_id":"s-1","kind":"approval","title":"Fix the build","summary":"Run: make"})");
  EXPECT_FALSE(Phone().open(body["sealed"].get<std::string>()));
}

struct AnswerCase {
  int status;
  std::string body;
  PushOutcome outcome;
  bool removed;
};

TEST_F(Deliver, EachRelayAnswerGivesItsOutcome) {
  const AnswerCase cases[] = {
      {200, R"({"ok":true})", {"d1", true, false, std::nullopt}, false},
      {200, "{}", {"d1", false, false, "relay answered 200 OK"}, false},
      {410, R"({"gone":true,"reason":"Unregistered"})", {"d1", false, true, "Unregistered"}, true},
      {410, R"({"gone":true})", {"d1", false, true, std::nullopt}, true},
      {200, R"({"ok":true,"gone":true})", {"d1", false, true, std::nullopt}, true},
      {400, R"({"error":"bad grant"})", {"d1", false, false, "bad grant"}, false},
      {500, "<html>oops</html>", {"d1", false, false, "relay answered 500 Internal Server Error"}, false},
      {502, "", {"d1", false, false, "relay answered 502 Bad Gateway"}, false},
      {200, R"({"ok":"yes"})", {"d1", false, false, "relay answered 200 OK"}, false},
      {200, R"({"ok":true,"ok":true})", {"d1", false, false, "relay answered 200 OK"}, false},
      {200, R"({"ok":true,"extra":[1]})", {"d1", true, false, std::nullopt}, false},
  };
  Phone phone;
  for (const auto& c : cases) {
    relay.route("POST", "/", [c](const StubRequest&) { return StubReply::json(c.status, c.body); });
    auto d = row(phone);
    EXPECT_EQ(send(d), c.outcome) << c.body;
    EXPECT_EQ(stored("d1"), !c.removed) << c.body;
  }
}

TEST_F(Deliver, RefusalsBeforeAnythingIsSent) {
  Phone phone;
  auto short_key = row(phone);
  short_key.pubkey.resize(31);
  EXPECT_EQ(send(short_key), (PushOutcome{"d1", false, false, "device key is not 32 bytes"}));

  PushPayload big = payload();
  big.title.clear();
  const std::size_t base =
      payload_json(PushPayload{"h-phone", big.host_label, big.session_id, big.kind, "", big.summary}).size();
  big.title = std::string(2500 - base, 't');
  auto out = send(row(phone), big);
  EXPECT_EQ(out.error, "sealing: push payload is 2500 bytes; the limit is 2400");
  EXPECT_TRUE(relay.requests().empty());

  auto none = std::make_shared<Relay>();
  none->site_origin = []() -> Result<std::string> { return Error("QUILLORY_SITE_ORIGIN is not a valid origin"); };
  via = none;
  EXPECT_EQ(send(row(phone)).error, "QUILLORY_SITE_ORIGIN is not a valid origin");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Deliver, UnreachableAndSlowRelays) {
  Phone phone;
  auto closed = std::make_shared<Relay>();
  int port = 0;
  {
    HttpStub gone;
    port = gone.port();
  }
  closed->site_origin = [port]() -> Result<std::string> { return "http://127.0.0.1:" + std::to_string(port); };
  via = closed;
  auto out = send(row(phone));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->rfind("relay unreachable: ", 0), 0u) << *out.error;

  // A relay that never ends its answer is cut off at the request's time limit.
  qz::testing::StubGate never;
  relay.route("POST", "/", [&](const StubRequest&) {
    return StubReply{200, {}, {}, [&](qz::testing::StubStream& s) {
                       s.write("{\"ok\":");
                       never.wait(std::chrono::seconds(30));
                     }};
  });
  auto slow = std::make_shared<Relay>(*via);
  slow->site_origin = [origin = relay.origin()]() -> Result<std::string> { return origin; };
  slow->timeout = std::chrono::milliseconds(200);
  via = slow;
  out = send(row(phone));
  never.open();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->rfind("relay unreachable: ", 0), 0u) << *out.error;
  EXPECT_FALSE(out.ok);
}

TEST_F(Deliver, EndpointFromTheEnvironment) {
  Phone phone;
  relay.route("POST", "/", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  ::setenv("QZ_PUSH_ENDPOINT", (relay.origin() + "/elsewhere/send").c_str(), 1);
  send(row(phone));
  ::setenv("QZ_PUSH_ENDPOINT", "   ", 1);
  send(row(phone));
  ::unsetenv("QZ_PUSH_ENDPOINT");
  send(row(phone));
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/elsewhere/send");
  EXPECT_EQ(reqs[1].target, "/api/push/send");
  EXPECT_EQ(reqs[2].target, "/api/push/send");
}

// Without settings of its own, delivery goes to the account site the daemon links with.
TEST_F(Deliver, DefaultRelayIsTheAccountSite) {
  Phone phone;
  relay.route("POST", "/api/push/send", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  auto before = install_relay(nullptr);
  via = push::relay();
  {
    qz::testing::ScopedEnv endpoint("QZ_PUSH_ENDPOINT", nullptr);
    qz::testing::ScopedEnv site("QUILLORY_SITE_ORIGIN", relay.origin().c_str());
    EXPECT_TRUE(send(row(phone)).ok);
    qz::testing::ScopedEnv bad("QUILLORY_SITE_ORIGIN", "ftp://example.com");
    auto refused = send(row(phone));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error && !refused.error->empty());
  }
  install_relay(before);
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/push/send");
}

TEST(DecodePubkey, StandardPaddedBase64OfExactly32Bytes) {
  const std::string key44 = text::base64_encode(std::string(32, '\xfb'));
  ASSERT_EQ(key44.size(), 44u);
  ASSERT_EQ(key44.back(), '=');
  EXPECT_TRUE(decode_pubkey(key44));
  EXPECT_TRUE(decode_pubkey("  " + key44 + "\n"));
  EXPECT_FALSE(decode_pubkey(key44.substr(0, 43)));
  EXPECT_FALSE(decode_pubkey(text::base64_encode(std::string(32, '\xfb'), text::B64::url)));
  EXPECT_FALSE(decode_pubkey(text::base64_encode(std::string(31, 'a'))));
  EXPECT_FALSE(decode_pubkey(text::base64_encode(std::string(33, 'a'))));
  EXPECT_FALSE(decode_pubkey("not base64 at all"));
  EXPECT_FALSE(decode_pubkey(""));
}

}  // namespace
}  // namespace qz::push
