// The account methods of a real `qz serve` and `qz login` / `qz logout`, through the daemon and on their
// own, against the stand-in site.

#include <fstream>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "account/site_standin.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/run_qz.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/update/client.hpp"

namespace qz {
namespace {

using json::Value;
using testing::SiteStandin;
namespace fsys = std::filesystem;

// Runs the command and, in all tests but the last, a daemon as separate processes, then compares
// three views of one link: what each command prints and returns, what the daemon answers on its
// socket, and which requests the site recorded. The fixture joins them by handing one data
// directory and one site origin to daemon and commands alike. Each test scripts the site's answers
// before anything can ask for them, then links, checks `account.json` and the status, and in most
// cases unlinks again.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The expiry is fixed when the answer is scripted, not when it is served, so time spent starting a
// daemon counts against it. 600'000 ms is the "10 min" the login text is checked for, and the zero
// interval keeps polling from slowing the test.
Value started(const std::string& code) {
  return SiteStandin::ok({{"user_code", code},
                          {"verification_url", "https://site/verify"},
                          {"expires_at_ms", wall_ms() + 600'000},
                          {"interval_s", 0}});
}
Value approved(const std::string& id) {
  return SiteStandin::ok(
      {{"status", "approved"}, {"user", {{"id", id}, {"name", "Ann"}, {"email", id + "@example.com"}}}});
}

class ServeAccount : public ::testing::Test {
 protected:
  // A subdirectory the fixture only names and doesn't create.
  fsys::path data() const { return dir.path() / "data"; }
  // The "NAME=value" form the daemon's environment takes; `qz()` passes the same origin as a pair.
  // Both must agree, or daemon and command would talk to different sites.
  std::string env() const { return "QUILLORY_SITE_ORIGIN=" + site.origin(); }

  // Folds a failed call into `{"error": text}`, so a test can index the result either way without
  // unpacking a variant.
  Value call(const std::string& method, const Value& params) {
    auto r = update::call(data() / "qz.sock", method, params);
    if (auto* e = std::get_if<update::CallErr>(&r)) return Value{{"error", e->display()}};
    return std::get<Value>(r);
  }
  // A logout with no link to end says so on standard error and is no failure.
  void expect_logout_not_linked() {
    auto out = qz({"logout"});
    EXPECT_EQ(out.status, 0) << out.err;
    // Standard output stays empty here, while a logout that did end a link prints "Unlinked"
    // there.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "qz logout: this machine isn't linked to an account\n");
  }
  testing::Ran qz(std::vector<std::string> args) {
    // The option goes right after the subcommand: `login --label box` becomes `login --data-dir
    // <data> --label box`. `args` must therefore hold at least the subcommand.
    args.insert(args.begin() + 1, {"--data-dir", data().native()});
    return testing::run_qz(std::move(args), {{"QUILLORY_SITE_ORIGIN", site.origin()}});
  }

  // Outlives the daemons, which are locals of the test bodies and so are destroyed before the
  // fixture's members.
  SiteStandin site;
  testing::TempDir dir;
};

TEST_F(ServeAccount, LinkThroughTheRunningDaemonThenUnlink) {
  site.script("link", {started("CODE-1")});
  // One "pending" before the approval makes login poll at least twice. The approval is last and
  // stays, so a further poll would get it again.
  site.script("link_poll", {SiteStandin::ok({{"status", "pending"}}), approved("u1")});
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u1"}}}}})});
  site.script("unlink", {SiteStandin::ok(Value::object())});
  testing::ServeProcess serve(data(), {}, std::nullopt, {env()});
  ASSERT_TRUE(serve.wait_listening());

  // Comparing the whole dump pins the key order and the explicit nulls too, not just the values.
  auto before = call("account.status", Value::object());
  EXPECT_EQ(before.dump(), R"({"linked":false,"users":[],"site_origin":")" + site.origin() +
                               R"(","endpoint_id":null,"p2p":false,"pending":null,"last_error":null})");
  // `rfind(text, 0) == 0` is a prefix test: the search may only match at position 0. The rest of
  // the message is left open.
  EXPECT_EQ(call("account.link_start", {{"label", 5}})["error"].get<std::string>().rfind(
                "rpc error -32602: invalid params", 0),
            0u);
  // An unknown key is refused, not ignored.
  EXPECT_EQ(
      call("account.link_start", {{"x", 1}})["error"].get<std::string>().rfind("rpc error -32602: invalid params", 0),
      0u);
  EXPECT_EQ(call("account.nope", Value::object())["error"], "rpc error -32601: unknown method: account.nope");
  // Neither the status query nor the refused calls may reach the site, and a daemon without a link
  // has sent no heartbeat.
  EXPECT_TRUE(site.requests().empty());

  auto login = qz({"login", "--label", "box"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Linked to u1@example.com\n");
  // The prompt goes to standard error, which leaves standard output with the result alone.
  EXPECT_NE(login.err.find("open\n\n  https://site/verify\n\nand approve the code CODE-1 (expires in 10 min)"),
            std::string::npos)
      << login.err;
  EXPECT_EQ(site.requests_to("/api/machines/link")[0]["body"]["label"], "box");

  auto linked = call("account.status", Value::object());
  EXPECT_TRUE(linked["linked"].get<bool>());
  EXPECT_EQ(linked["users"][0]["id"], "u1");
  EXPECT_TRUE(fsys::exists(data() / "account.json"));
  // The heartbeat is the daemon's own doing and may come after login has returned, so it is waited
  // for.
  ASSERT_TRUE(testing::eventually([&] { return !site.requests_to("/api/machines/heartbeat").empty(); }));

  auto out = qz({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Unlinked\n");
  EXPECT_FALSE(call("account.status", Value::object())["linked"].get<bool>());
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
  EXPECT_EQ(site.requests_to("/api/machines/unlink").size(), 1u);
  EXPECT_TRUE(site.all_signed());

  // Not linked any more: said on standard error, no failure, and the daemon is not asked to unlink.
  expect_logout_not_linked();
  EXPECT_EQ(site.requests_to("/api/machines/unlink").size(), 1u);
}

// The daemon drops the link even when the site refuses; the site's refusal is the command's failure, after
// "Unlinked".
TEST_F(ServeAccount, ALogoutThroughTheDaemonThatTheSiteRefusesFailsAfterUnlinking) {
  site.script("link", {started("CODE-4")});
  site.script("link_poll", {approved("u4")});
  site.script("heartbeat", {SiteStandin::ok({{"linked", {{{"user_id", "u4"}}}}})});
  site.script("unlink", {{{"status", 404}, {"json", {{"error", "unknown machine"}}}}});
  testing::ServeProcess serve(data(), {}, std::nullopt, {env()});
  ASSERT_TRUE(serve.wait_listening());
  auto login = qz({"login"});
  // Without a link the logout below would take the "isn't linked" path and prove nothing.
  ASSERT_EQ(login.status, 0) << login.err;

  auto out = qz({"logout"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "Unlinked\n");
  EXPECT_EQ(out.err,
            "qz logout: unlinked on this machine, but the site wasn't told: site answered 404: unknown machine\n");
  EXPECT_FALSE(call("account.status", Value::object())["linked"].get<bool>());
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
}

TEST_F(ServeAccount, ADeniedLinkAndARestartMidPoll) {
  site.script("link", {started("CODE-2")});
  site.script("link_poll", {SiteStandin::ok({{"status", "denied"}})});
  {
    testing::ServeProcess serve(data(), {}, std::nullopt, {env()});
    ASSERT_TRUE(serve.wait_listening());
    auto login = qz({"login"});
    EXPECT_EQ(login.status, 1);
    // The prompt comes first on standard error, so only the text from the last "qz login: " is
    // compared. If that is absent, `substr` throws and the test fails.
    EXPECT_EQ(login.err.substr(login.err.rfind("qz login: ")), "qz login: the link was denied\n");
    // The reason outlives the login command: the daemon keeps it for later status calls.
    EXPECT_EQ(call("account.status", Value::object())["last_error"], "the link was denied");

    // The last answer stays, so this link never gets past "pending" and is still being polled when
    // the signal arrives.
    site.script("link_poll", {SiteStandin::ok({{"status", "pending"}})});
    // A blank label counts as none: the site must see the same label as from the earlier login,
    // which gave none.
    auto pending = call("account.link_start", {{"label", "  "}});
    EXPECT_EQ(pending["user_code"], "CODE-2");
    EXPECT_EQ(site.requests_to("/api/machines/link").back()["body"]["label"],
              site.requests_to("/api/machines/link")[0]["body"]["label"]);
    EXPECT_EQ(call("account.status", Value::object())["pending"], pending);
    // An open poll must not hold up the shutdown or turn it into a failure.
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
  }
  // Same data directory, new process: a pending link lives only in the daemon that started it.
  testing::ServeProcess again(data(), {}, std::nullopt, {env()});
  ASSERT_TRUE(again.wait_listening());
  auto status = call("account.status", Value::object());
  EXPECT_TRUE(status["pending"].is_null());
  EXPECT_FALSE(status["linked"].get<bool>());
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
}

// No daemon is started, so the commands do the linking and unlinking themselves.
TEST_F(ServeAccount, LoginAndLogoutOnTheirOwn) {
  site.script("link", {started("CODE-3")});
  site.script("link_poll", {approved("u9")});
  site.script("unlink", {{{"status", 404}, {"json", {{"error", "unknown machine"}}}}});
  auto login = qz({"login"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Linked to u9@example.com\n");
  // Compared whole, so the hint that no gateway is running must follow the prompt and nothing else
  // may be printed.
  EXPECT_EQ(login.err, "To link this machine to your Quillory account, open\n\n  https://site/verify\n\n"
                       "and approve the code CODE-3 (expires in 10 min). Waiting\u2026\n"
                       "No gateway is running on " +
                           data().native() +
                           ": start it (`qz serve`, or `qz service install`) for devices to connect.\n");
  // Read before the logout, which removes the file. The search text includes the space after the
  // colon, so it depends on the file's layout as well as its content.
  std::ifstream in(data() / "account.json");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(file.find("\"id\": \"u9\""), std::string::npos) << file;
  // A linked machine must be reachable: the next daemon listens for P2P connections.
  auto p2p = core::settings::p2p::load_setting(data());
  ASSERT_TRUE(p2p.ok()) << p2p.error().to_string();
  EXPECT_TRUE(p2p->enabled);

  // The link is gone here whatever the site says; that the site wasn't told is the command's failure.
  auto out = qz({"logout"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "Unlinked\n");
  EXPECT_EQ(out.err,
            "qz logout: unlinked on this machine, but the site wasn't told: site answered 404: unknown machine\n");
  EXPECT_FALSE(fsys::exists(data() / "account.json"));
  EXPECT_TRUE(site.all_signed());

  // Not linked (any more): said on standard error, and no failure.
  expect_logout_not_linked();
  // Still one request: the unlink the site refused is not tried again by the second logout.
  EXPECT_EQ(site.requests_to("/api/machines/unlink").size(), 1u);
}

}  // namespace
}  // namespace qz
