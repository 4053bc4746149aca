// The account of `qz serve` against the stand-in site, on a clock the tests drive: the device-code link and
// its outcomes, the heartbeat and what it keeps, relay admission with its cache and re-checks, and
// unlinking with the site reachable or not.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/push.hpp"
#include "daemon/account/account.hpp"
#include "daemon/account/site.hpp"
#include "account/fake_clock.hpp"
#include "account/site_standin.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"

namespace qz {
namespace {

using json::Value;
using testing::SiteStandin;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// check on its text.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own scripted site, data directory, store, clock and runtime. The account
// isn't created in the constructor: a test first scripts the answers and writes account.json if it
// needs one, then calls start().
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    if (const char* old = std::getenv("QUILLORY_SITE_ORIGIN")) old_origin_ = old;
    ::setenv("QUILLORY_SITE_ORIGIN", site.origin().c_str(), 1);
    auto opened = core::db::Db::open(dir.path() / "db" / "qz.db");
    EXPECT_TRUE(opened.ok());
    db = std::make_shared<core::db::PushStore>(*opened);
    // Made before the account exists, so that the site knows which public key to expect; an
    // account started on the same directory then loads this key instead of making one.
    key_hex = account::load_or_create_secret(data())->public_hex();
    site.expect_machine(key_hex);
  }
  ~AccountTest() override {
    // The account is stopped while the runtime still works, since its tasks run there. The null
    // check covers a test that ended before start(). The relay flag and the environment are
    // process-wide and would otherwise reach the next test.
    if (account) rt::block_on(runtime, account->stop());
    account.reset();
    runtime.shutdown();
    account::set_relay_refused(false);
    if (old_origin_) ::setenv("QUILLORY_SITE_ORIGIN", old_origin_->c_str(), 1);
    else ::unsetenv("QUILLORY_SITE_ORIGIN");
  }

  fsys::path data() const { return dir.path() / "data"; }

  void start() {
    account::Options o;
    o.data_dir = data();
    o.db = db;
    o.ex = runtime.executor();
    o.clock = clock;
    o.admit_limit = 10s;
    account = account::Account::create(std::move(o));
  }

  // The name is derived from the id ("u1" gives "name u1"), so a test can tell a user kept from
  // the file from one the site added, whose name is empty. A failing ASSERT leaves this helper but
  // not the test.
  void write_link(const std::string& origin, const std::vector<std::string>& users) {
    protocol::account::AccountFile f;
    f.site_origin = origin;
    f.linked_at_ms = 5;
    for (const auto& u : users) f.users.push_back({u, "name " + u, u + "@example.com"});
    ASSERT_TRUE(account::save_file(data(), f).ok());
  }

  // Passing nullopt leaves interval_s out of the answer, which isn't the same as 0: the tests
  // expect a wait of 5 s without it and of 1 s for 0.
  static Value started(std::uint64_t expires, std::optional<std::uint64_t> interval = 0) {
    Value v = {{"user_code", "ABCD-EFGH"}, {"verification_url", "https://site/verify"}, {"expires_at_ms", expires}};
    if (interval) v["interval_s"] = *interval;
    return SiteStandin::ok(v);
  }
  static Value poll(const std::string& status) { return SiteStandin::ok({{"status", status}}); }
  static Value approved(const std::string& id) {
    return SiteStandin::ok(
        {{"status", "approved"}, {"user", {{"id", id}, {"name", "Ann"}, {"email", id + "@example.com"}}}});
  }
  // The label carries spaces at both ends to show that they are trimmed. `key_bytes` sets the
  // length of the key before base64, so 31 makes an entry that decodes well but is one byte short.
  static Value phone(const std::string& id, const std::string& platform = "ios", std::size_t key_bytes = 32) {
    return {{"device_id", id},
            {"platform", platform},
            {"label", " Ann's phone "},
            {"device_pubkey", text::base64_encode(std::string(key_bytes, 'k'))},
            {"grant", "grant-" + id}};
  }

  protocol::account::AccountPending link(std::optional<std::string> label = std::nullopt) {
    auto r = rt::block_on(runtime, account->link_start(std::move(label)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : protocol::account::AccountPending{};
  }

  // Members are destroyed in reverse order, so this one, made first, captures log lines through
  // the whole life of the others, and the runtime goes before the clock, the store and the site.
  testing::LogCapture logs;
  SiteStandin site;
  testing::TempDir dir;
  std::shared_ptr<core::db::PushStore> db;
  std::string key_hex;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<account::Account> account;

 private:
  std::optional<std::string> old_origin_;
};

// Three sleeps pace this test: two before the polls ("pending", then "approved") and one after the
// first heartbeat. began(n) is awaited before last() and release(), so the test moves in step with
// tasks on other threads.
TEST_F(AccountTest, AnApprovedLinkIsSavedOwnerOnlyAndTheHeartbeatKeepsThePhones) {
  site.script("link", {started(clock->wall + 600'000)});
  site.script("link_poll", {poll("pending"), approved("u1")});
  site.script(
      "heartbeat",
      {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}, {"relay", true}, {"push_devices", {phone(" p1 ")}}})});
  start();
  EXPECT_FALSE(account->status().linked);

  auto pending = link("  my box  ");
  EXPECT_EQ(pending.user_code, "ABCD-EFGH");
  EXPECT_EQ(account->status().pending, pending);
  auto sent = site.requests_to("/api/machines/link");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the raw body, so a change in member order or an extra member fails too; the label has
  // lost its outer spaces.
  EXPECT_EQ(sent[0]["raw"], R"({"label":"my box","relays":[]})");

  ASSERT_TRUE(clock->began(1));
  EXPECT_EQ(clock->last(), 1s);  // interval_s 0 polls every second
  clock->release();
  ASSERT_TRUE(clock->began(2));
  clock->release();
  // Approved: the file is saved and the heartbeat beats at once, then waits two minutes.
  ASSERT_TRUE(clock->began(3));
  EXPECT_EQ(clock->last(), 120s);
  auto status = account->status();
  EXPECT_TRUE(status.linked);
  EXPECT_FALSE(status.pending);
  EXPECT_FALSE(status.last_error);
  ASSERT_EQ(status.users.size(), 1u);
  EXPECT_EQ(status.users[0].email, "u1@example.com");
  EXPECT_EQ(status.endpoint_id, key_hex);

  const std::string file = slurp(data() / "account.json");
  EXPECT_NE(file.find("\"site_origin\": \"" + site.origin() + "\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"linked_at_ms\": " + std::to_string(clock->wall.load())), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(::stat((data() / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_TRUE(testing::eventually([&] { return db->list_push_devices()->size() == 1; }));
  auto phones = *db->list_push_devices();
  EXPECT_EQ(phones[0].device_id, "p1");
  EXPECT_EQ(phones[0].label, "Ann's phone");
  EXPECT_EQ(phones[0].source, "account");
  EXPECT_EQ(phones[0].host_id, "p2p:" + key_hex);
  EXPECT_EQ(phones[0].pubkey.size(), 32u);

  auto beats = site.requests_to("/api/machines/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["body"]["relays"], Value::array());
  EXPECT_TRUE(site.all_signed());
  EXPECT_EQ(logs.count("account: linked"), 1u);
  // find() returns 0 for an empty string, so an empty or unreadable key file would fail this check
  // rather than pass it unnoticed.
  EXPECT_EQ(logs.all().find(slurp(data() / "p2p.key")), std::string::npos);  // no secret in any log line
}

TEST_F(AccountTest, UnsuccessfulOutcomesAreLeftAsTheLastError) {
  struct Case {
    std::string name;
    Value answer;
    std::uint64_t clock_past_expiry;  // how far past the code's expiry the wall clock is
    std::string last_error;
  };
  // The third answer is a failed request, not an outcome. With the wall clock 30,001 ms past the
  // expiry the code is given up all the same, and the failure stands in brackets after the reason.
  const std::vector<Case> cases = {
      {"denied", poll("denied"), 0, "the link was denied"},
      {"expired", poll("expired"), 0, "the link code expired"},
      {"failing long after expiry",
       {{"status", 404}, {"json", {{"error", "gone"}}}},
       30'001,
       "the link code expired (site answered 404: gone)"},
  };
  start();
  for (const auto& c : cases) {
    const std::uint64_t expires = clock->wall + 60'000;
    site.script("link", {started(expires, std::nullopt)});
    site.script("link_poll", {c.answer});
    // Sleeps are counted over the life of the clock, so each case waits for one more than there
    // were before it.
    const std::size_t before = clock->sleeps().size();
    link();
    ASSERT_TRUE(clock->began(before + 1)) << c.name;
    EXPECT_EQ(clock->last(), 5s) << c.name;  // no interval_s: five seconds
    // Moved before the release, so that the poll that follows already sees the later time.
    clock->wall = expires + c.clock_past_expiry;
    clock->release();
    ASSERT_TRUE(testing::eventually([&] { return !account->status().pending; })) << c.name;
    EXPECT_EQ(account->status().last_error, c.last_error) << c.name;
    EXPECT_FALSE(account->status().linked);
    EXPECT_FALSE(fsys::exists(data() / "account.json"));
    // Undoes the jump: expires + past - past - 60,000 is the time at which this case began, so the
    // next one starts from the same clock.
    clock->wall = clock->wall - c.clock_past_expiry - 60'000;
  }
}

// The code's interval is 5 s. The 429 answer asks for 120 s and gets it; the 503 has no
// Retry-After, so the wait falls back to 5 s. The failures don't end the pending link, they are
// reported as the last error.
TEST_F(AccountTest, AFailingPollIsRetriedAfterTheSitesRetryAfter) {
  site.script("link", {started(clock->wall + 600'000, 5)});
  site.script("link_poll",
              {{{"status", 429}, {"json", {{"error", "slow down"}}}, {"headers", {{"Retry-After", "120"}}}},
               {{"status", 503}},
               poll("pending")});
  start();
  link();
  ASSERT_TRUE(clock->began(1));
  clock->release();
  ASSERT_TRUE(clock->began(2));
  EXPECT_EQ(clock->last(), 120s);
  EXPECT_EQ(account->status().last_error, "checking the link code: site answered 429: slow down");
  EXPECT_TRUE(account->status().pending);
  clock->release();
  ASSERT_TRUE(clock->began(3));
  EXPECT_EQ(clock->last(), 5s);
  EXPECT_EQ(account->status().last_error,
            "checking the link code: site unreachable: site answered 503 Service Unavailable");
}

// The poll is scripted to approve, so a poll that outlived the cancel or the second link would
// show up as a request and as a linked account.
TEST_F(AccountTest, CancelAndANewerLinkStopThePoll) {
  site.script("link", {started(clock->wall + 600'000)});
  site.script("link_poll", {approved("u1")});
  start();
  link();
  ASSERT_TRUE(clock->began(1));
  // Set by hand to show that a cancel leaves the last error alone; the new link further down
  // clears it.
  account->set_last_error("before");
  account->link_cancel();
  EXPECT_FALSE(account->status().pending);
  EXPECT_EQ(account->status().last_error, "before");
  clock->release();  // the aborted task is gone: nothing polls

  site.script("link", {started(clock->wall + 600'000),
                       SiteStandin::ok({{"user_code", "SECOND"}, {"verification_url", "u"}, {"expires_at_ms", 1}})});
  link();
  auto second = link();
  EXPECT_EQ(second.user_code, "SECOND");
  EXPECT_EQ(account->status().pending, second);
  EXPECT_FALSE(account->status().last_error);
  EXPECT_TRUE(site.requests_to("/api/machines/link/poll").empty());
  EXPECT_FALSE(account->status().linked);
}

TEST_F(AccountTest, ARestartForgetsAPendingLink) {
  site.script("link", {started(clock->wall + 600'000)});
  site.script("link_poll", {poll("pending")});
  start();
  link();
  ASSERT_TRUE(clock->began(1));
  // Stops the first account's tasks before a second one starts on the same directory. The pending
  // code isn't carried over on disk, so the new account knows nothing of it.
  rt::block_on(runtime, account->stop());
  start();
  auto status = account->status();
  EXPECT_FALSE(status.pending);
  EXPECT_FALSE(status.linked);
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
}

TEST_F(AccountTest, HeartbeatKeepsTheUsersAndDropsTheLinkWhenNoUserIsLeft) {
  write_link(site.origin(), {"u1", "u2"});
  // The first answer mixes what must be kept with what must not. u1 stays, u2 is missing and goes,
  // u3 comes twice and is stored once. Of the six push entries just "p1" is stored: the others
  // have a 31-byte key, an upper-case platform, missing members, an id already seen after
  // trimming, or aren't an object.
  site.script("heartbeat",
              {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}, {{"user_id", "u3"}}, {{"user_id", "u3"}}}},
                                {"relay", false},
                                {"push_devices",
                                 {phone("short", "ios", 31),
                                  phone("case", "IOS"),
                                  {{"device_id", "nogrant"}},
                                  phone("p1"),
                                  phone(" p1 ", "android"),
                                  7}}}),
               {{"status", 429}, {"raw", ""}, {"headers", {{"Retry-After", "600"}}}},
               {{"status", 429}, {"raw", ""}, {"headers", {{"Retry-After", "30"}}}},
               SiteStandin::ok({{"linked", Value::array()}})});
  auto refused = account::relay_refused();
  start();
  ASSERT_TRUE(clock->began(1));
  EXPECT_EQ(clock->last(), 120s);
  auto status = account->status();
  ASSERT_EQ(status.users.size(), 2u);
  // The site sent the bare id, so the name and mail address come from the file; u3 wasn't in the
  // file and has neither.
  EXPECT_EQ(status.users[0], (protocol::account::AccountUser{"u1", "name u1", "u1@example.com"}));
  EXPECT_EQ(status.users[1], (protocol::account::AccountUser{"u3", "", ""}));
  EXPECT_NE(slurp(data() / "account.json").find("\"u3\""), std::string::npos);
  EXPECT_TRUE(refused.get());
  ASSERT_TRUE(testing::eventually([&] { return db->list_push_devices()->size() == 1; }));
  EXPECT_EQ((*db->list_push_devices())[0].platform, "ios");  // the first of two with the same id wins
  EXPECT_EQ(logs.count("account: skipping a malformed push device from the site"), 2u);
  EXPECT_EQ(logs.count("account: skipping a push device the site sent"), 2u);

  clock->release();
  ASSERT_TRUE(clock->began(2));
  EXPECT_EQ(clock->last(), 600s);  // a longer Retry-After is waited
  EXPECT_EQ(account->status().last_error, "heartbeat: site answered 429");
  clock->release();
  ASSERT_TRUE(clock->began(3));
  EXPECT_EQ(clock->last(), 120s);  // a shorter one is not
  clock->release();
  // No user left: the link goes, with the phones and the relay standing, and no further beat comes.
  // The relay standing is cleared last of all.
  ASSERT_TRUE(testing::eventually([&] { return !account->status().linked && !refused.get(); }));
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
  EXPECT_TRUE(db->list_push_devices()->empty());
  EXPECT_EQ(clock->sleeps().size(), 3u);
  EXPECT_TRUE(site.all_signed());
}

TEST_F(AccountTest, ABadAccountFileIsIgnoredAndStays) {
  fsys::create_directories(data());
  // Well-formed JSON without the users, so it fails as an account file. The temporary stream
  // closes at the end of the statement, which completes the file before start() reads it.
  std::ofstream(data() / "account.json") << R"({"site_origin":"x","linked_at_ms":1})";
  start();
  EXPECT_FALSE(account->status().linked);
  EXPECT_EQ(logs.count("account: ignoring account.json: parsing " + (data() / "account.json").native()), 1u);
  EXPECT_TRUE(fsys::exists(data() / "account.json"));
}

TEST_F(AccountTest, AdmissionsAreCachedAndReChecked) {
  write_link(site.origin(), {"u1"});
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}})});
  site.script("admit", {SiteStandin::ok({{"admit", true}, {"ttl_s", 60}}), SiteStandin::ok({{"admit", false}})});
  start();
  ASSERT_TRUE(clock->began(1));  // the heartbeat's wait

  account::PeerId phone{};
  phone[0] = 0xab;
  auto first = rt::block_on(runtime, account->admit(phone, false));
  EXPECT_EQ(first, account::Admission::admitted(60s));
  EXPECT_EQ(site.requests_to("/api/machines/admit")[0]["raw"],
            R"({"peer":")" + ::qz::site::hex(phone.data(), 32) + R"("})");
  // Moves the steady clock, on which the 60 s run. Now 2 s are left, yet the answer below says 5
  // s, so a short remainder is rounded up. After 3 s more, 61 s have passed and the entry has
  // expired.
  clock->steady += 58'000;
  EXPECT_EQ(rt::block_on(runtime, account->admit(phone, false)), account::Admission::admitted(5s));
  EXPECT_EQ(site.requests_to("/api/machines/admit").size(), 1u);
  clock->steady += 3'000;
  // Expired: the site is asked, and now refuses; the refusal is cached.
  EXPECT_EQ(rt::block_on(runtime, account->admit(phone, false)), account::Admission::refused());
  EXPECT_EQ(rt::block_on(runtime, account->admit(phone, false)), account::Admission::refused());
  EXPECT_EQ(site.requests_to("/api/machines/admit").size(), 2u);

  site.script("admit", {{{"status", 503}}});
  // With `true` the cached refusal is passed over: the 503 shows in the result, so the site was
  // asked again.
  EXPECT_EQ(rt::block_on(runtime, account->admit(phone, true)),
            account::Admission::unchecked("site unreachable: site answered 503 Service Unavailable"));
  EXPECT_EQ(account::Admission::unchecked("x").refusal()->code, -32003);
  EXPECT_TRUE(site.all_signed());
}

TEST_F(AccountTest, AConnectionAsksOnceAndIsClosedWhenTheReCheckRefuses) {
  write_link(site.origin(), {"u1"});
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}})});
  site.script("admit", {SiteStandin::ok({{"admit", true}, {"ttl_s", 7200}}), SiteStandin::ok({{"admit", false}})});
  start();
  ASSERT_TRUE(clock->began(1));

  // close runs on a worker of the runtime while the test reads the list on its own thread, hence
  // the lock on both sides.
  std::mutex mu;
  std::vector<std::string> closed_with;
  auto [closed_tx, closed_rx] = rt::Watch<bool>::channel(false);
  account::ConnAdmissionParts parts;
  parts.admitter = account;
  parts.close = [&](std::string reason) {
    std::lock_guard lock(mu);
    closed_with.push_back(std::move(reason));
  };
  parts.closed = closed_rx;
  parts.peer[0] = 1;
  parts.owner = &account->tasks();
  parts.ex = runtime.executor();
  // Both lambdas hold the clock by their own shared_ptr, so the admission waits on the same clock
  // that the test releases.
  parts.now = [c = clock] { return c->now(); };
  parts.sleep = [c = clock](std::chrono::milliseconds d) { return c->sleep(d); };
  auto conn = account::make_conn_admission(std::move(parts));

  // Two streams at once: one site question, one answer.
  auto both = rt::block_on(runtime, [conn]() -> rt::awaitable<std::pair<account::Admission, account::Admission>> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::TaskGroup g;
    // Both streams are spawned before either is joined, so the second can arrive while the first
    // question is still open; the count of requests shows that they share it.
    auto a = g.spawn(ex, conn->admit());
    auto b = g.spawn(ex, conn->admit());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{ra, rb};
  });
  // The site gave 7200 s; what comes back is 3600 s, so a longer grant is cut to an hour.
  EXPECT_EQ(both.first, account::Admission::admitted(3600s));
  EXPECT_EQ(both.second, both.first);
  EXPECT_EQ(site.requests_to("/api/machines/admit").size(), 1u);

  ASSERT_TRUE(clock->began(2));
  EXPECT_EQ(clock->last(), 3600s);  // the re-check waits the time to live
  clock->release();                 // the heartbeat's
  clock->release();                 // the re-check's: the site now refuses
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !closed_with.empty();
  }));
  EXPECT_EQ(closed_with[0], "not admitted: sign in to the Quillory account this machine is linked to");
  EXPECT_EQ(rt::block_on(runtime, conn->admit()), account::Admission::refused());  // later streams too
  EXPECT_EQ(logs.count("account re-check: refused, closing the connection"), 1u);
}

TEST_F(AccountTest, UnlinkingClosesAdmittedConnectionsAtOnce) {
  write_link(site.origin(), {"u1"});
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}})});
  site.script("admit", {SiteStandin::ok({{"admit", true}, {"ttl_s", 600}})});
  site.script("unlink", {SiteStandin::ok(Value::object())});
  start();
  ASSERT_TRUE(clock->began(1));
  std::atomic<int> closes = 0;
  std::string reason;
  auto [closed_tx, closed_rx] = rt::Watch<bool>::channel(false);
  account::ConnAdmissionParts parts;
  parts.admitter = account;
  parts.close = [&](std::string r) {
    // Written before the counter goes up. The test reads `reason` after it has seen the counter at
    // 1, and that atomic pair makes the plain string readable without a lock.
    reason = std::move(r);
    ++closes;
  };
  parts.closed = closed_rx;
  parts.owner = &account->tasks();
  parts.ex = runtime.executor();
  parts.now = [c = clock] { return c->now(); };
  parts.sleep = [c = clock](std::chrono::milliseconds d) { return c->sleep(d); };
  auto conn = account::make_conn_admission(std::move(parts));
  EXPECT_EQ(rt::block_on(runtime, conn->admit()).kind, account::Admission::Kind::admitted);
  // The re-check is now asleep. Nothing releases it below, so the close comes from the unlink and
  // not from the end of the wait.
  ASSERT_TRUE(clock->began(2));

  EXPECT_FALSE(rt::block_on(runtime, account->unlink()));
  ASSERT_TRUE(testing::eventually([&] { return closes.load() == 1; }));
  EXPECT_EQ(reason, "this machine isn't linked to a Quillory account");
  EXPECT_EQ(site.requests_to("/api/machines/unlink")[0]["raw"], "{}");
}

TEST_F(AccountTest, UnlinkDropsTheLinkHereWhateverTheSiteSays) {
  struct Case {
    std::string name;
    std::optional<Value> answer;  // none: the site can't be reached
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"told", SiteStandin::ok(Value::object()), std::nullopt},
      {"refused", Value{{"status", 404}, {"json", {{"error", "unknown machine"}}}},
       "unlinked on this machine, but the site wasn't told: site answered 404: unknown machine"},
      {"empty answer", Value{{"status", 200}, {"raw", ""}},
       "unlinked on this machine, but the site wasn't told: unexpected site answer: "},
      {"unreachable", std::nullopt,
       "unlinked on this machine, but the site wasn't told: site unreachable: could not connect"},
  };
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}})});
  start();
  for (const auto& c : cases) {
    // The unreachable case puts another origin in the file while the environment still names the
    // scripted site, so it also shows that unlink goes by the saved origin.
    write_link(c.answer ? site.origin() : "http://127.0.0.1:1", {"u1"});
    // The link was written to disk past the running account, so a fresh one has to be started to
    // read it.
    rt::block_on(runtime, account->stop());
    account.reset();
    start();
    if (c.answer) site.script("unlink", {*c.answer});
    auto text = rt::block_on(runtime, account->unlink());
    EXPECT_EQ(text.has_value(), c.text.has_value()) << c.name;
    if (text && c.text) { EXPECT_EQ(text->substr(0, c.text->size()), *c.text) << c.name; }
    EXPECT_FALSE(account->status().linked) << c.name;
    EXPECT_FALSE(fsys::exists(data() / "account.json")) << c.name;
  }
  // Not linked: nothing is sent.
  const auto asked = site.requests_to("/api/machines/unlink").size();
  EXPECT_FALSE(rt::block_on(runtime, account->unlink()));
  // Compared with the count taken just before, as the cases above have already sent some.
  EXPECT_EQ(site.requests_to("/api/machines/unlink").size(), asked);
}

}  // namespace
}  // namespace qz
