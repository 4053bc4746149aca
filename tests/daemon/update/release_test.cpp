// `qz self-update` from end to end: a release server on 127.0.0.1, the stand-in service manager starting
// real daemons, and the real qz binaries of this build (the installed one, and one a release ahead).

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "daemon/update/status.hpp"
#include "support/json/json.hpp"
#include "core/paths.hpp"
#include "daemon/update/world.hpp"
#include "daemon/version/version.hpp"

namespace qz::update::testing {
namespace {

// Each test gets its own server, service and running daemon. installed keeps the version that
// daemon started with, and tests compare it with wait_version() to prove that nothing was
// replaced.
class SelfUpdate : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a known
  // installed version.
  void SetUp() override {
    world.start_server();
    installed = world.install_service();
    ASSERT_FALSE(installed.empty());
  }
  // Runs the copy in the world's bin folder, the one the service uses and an update replaces, not
  // the binary in the build tree.
  sys::Exited self_update(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {(world.bin() / "qz").native(), "self-update"};
    for (auto& e : extra) argv.push_back(std::move(e));
    return world.run(argv);
  }
  World world;
  std::string installed;
};

TEST_F(SelfUpdate, InstallsANewerSignedReleaseAndTheDaemonRunsIt) {
  world.publish("0.1.2", kQzNext, {});
  auto r = self_update();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("checksum verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("signature verified"), std::string::npos);
  EXPECT_NE(r.out.find("self-update complete: " + kNextVersion), std::string::npos) << r.out;
  // Asks the running daemon, so this proves the restart as well as the replaced file.
  EXPECT_EQ(world.wait_version(), kNextVersion);
  // The replaced binary stays beside the new one as qz.prev, while the staged copy is used up by
  // the swap.
  EXPECT_TRUE(fsys::exists(world.bin() / "qz.prev"));
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
  // Every request said who it was.
  auto requests = slurp(world.root / "requests.log");
  EXPECT_NE(requests.find("/qz/latest.json qz-self-update"), std::string::npos) << requests;
  // The download folder went with the run.
  for (const auto& e : fsys::directory_iterator(world.bin()))
    EXPECT_NE(e.path().filename().native().rfind(".download-", 0), 0u) << e.path();
}

TEST_F(SelfUpdate, TheLegacySignatureFormIsAcceptedToo) {
  world.publish("0.1.2", kQzNext, {.legacy = true});
  // The leading v is accepted although the release is published as 0.1.2.
  auto r = self_update({"--version", "v0.1.2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(world.wait_version(), kNextVersion);
}

TEST_F(SelfUpdate, ALatestReleaseNotNewerOnlyChecksTheRunningBuild) {
  // The archive labelled 0.1.1 holds the newer binary, so installing it by mistake would show up
  // as a changed daemon version in the last check.
  world.publish("0.1.1", kQzNext, {});
  auto r = self_update();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is not newer than this qz"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("already up to date (" + installed + ")"), std::string::npos) << r.out;
  EXPECT_EQ(world.wait_version(), installed);
}

// The check names this qz, the running daemon (or why none answers) and the latest release, then compares
// the newer of the latest release and this qz with the daemon's build, or with this qz's release alone when no
// daemon answers. Nothing is installed.
TEST_F(SelfUpdate, TheCheckComparesTheLatestReleaseWithTheDaemonOrThisQz) {
  const std::string package(version::package);
  // If installed were 0.1.1+b1137, release would be 0.1.1 and next_build 0.1.1+b1138. Without a
  // "+", find gives npos, substr keeps the whole text and next_build ends in +b1.
  const std::string release = installed.substr(0, installed.find('+'));
  const auto build = version::build_number(installed);
  const std::string next_build = release + "+b" + std::to_string(build ? *build + 1 : 1);
  // An empty data folder has no socket, so connecting fails with the "No such file or directory"
  // that the expected output quotes.
  const fsys::path no_daemon = world.data / "elsewhere";
  fsys::create_directories(no_daemon);
  struct Case {
    std::string latest;
    bool daemon;
    std::string verdict;
  };
  // The third case shows that a build number makes a release newer than the same release without
  // one: with no daemon to ask, package+b1 is compared with package alone.
  const Case cases[] = {
      {installed, true, "already up to date"},
      {next_build, true, "update available"},
      {package + "+b1", false, "update available"},
      {"0.0.9", false, "already up to date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + (c.daemon ? " against the daemon" : " without a daemon"));
    // Replacing this one document is enough, because a check reads the latest version and fetches
    // no archive.
    spit(world.root / "qz" / "latest.json", "{\"version\": \"" + c.latest + "\"}");
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.daemon) env.emplace_back("QZ_DATA_DIR", no_daemon.native());
    auto r = world.run({(world.bin() / "qz").native(), "self-update", "--check"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string daemon = c.daemon ? installed : "not reachable (No such file or directory)";
    // The whole output is compared, so any extra line on stdout or stderr fails the case.
    EXPECT_EQ(r.out, "cli: " + package + "  daemon: " + daemon + "  latest: " + c.latest + "\n" + c.verdict + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(world.wait_version(), installed);
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
}

// Releases that must never reach the service: each refused with its reason, nothing installed.
TEST_F(SelfUpdate, RefusesReleasesThatDoNotVerify) {
  struct Case {
    const char* name;
    World::Publish how;
    const char* error;
  };
  // Each case spoils one thing. A truncated archive has no message of its own and surfaces as a
  // checksum mismatch. The last case is refused only after unpacking, for want of the binary.
  const Case cases[] = {
      {"unsigned", {.sign = false}, "has no signature"},
      {"other key", {.key = "other"}, "signature check failed for"},
      {"no checksum", {.checksum = false}, "has no checksum"},
      {"wrong checksum", {.corrupt_checksum = true}, "checksum mismatch — refusing"},
      {"truncated", {.truncate = true}, "checksum mismatch — refusing"},
      {"no qz in the top folder", {.top = "something-else"}, "unpacked archive missing expected binary at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's release, so that a leftover signature or checksum cannot make up
    // for the one this case leaves out.
    fsys::remove_all(world.root / "qz");
    world.publish("0.1.2", kQzNext, c.how);
    auto r = self_update();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // The daemon still answers with its old version, so a refusal neither replaced the binary nor
    // left the service down.
    EXPECT_EQ(world.wait_version(), installed);
    EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
    // A refused run has to clean up its download folder just as a successful one does.
    for (const auto& e : fsys::directory_iterator(world.bin()))
      EXPECT_NE(e.path().filename().native().rfind(".download-", 0), 0u) << e.path();
  }
}

TEST_F(SelfUpdate, HostileLatestDocumentsAreRefused) {
  struct Case {
    std::string body;
    const char* error;
  };
  // The prerelease is refused although 9.0.0 is far newer. The last body is valid JSON of 70002
  // bytes, so it is its size alone, over the 65536 limit, that gets it refused.
  const Case cases[] = {
      {"{\"version\": 12}", "not a {\"version\": ...} object"},
      {"{\"name\": \"x\"}", "missing field `version`"},
      {"{\"version\": \"1.2\"}", "\"1.2\" is not a version"},
      {"{\"version\": \"9.0.0-rc.1\"}", "latest names a prerelease (9.0.0-rc.1) — refusing"},
      {std::string(70000, ' ') + "{}", "body exceeds 65536 bytes — refusing"},
  };
  for (const auto& c : cases) {
    spit(world.root / "qz" / "latest.json", c.body);
    // A check is enough here, since these documents fail while the latest version is being worked
    // out, before any download.
    auto r = self_update({"--check"});
    // Only the first 40 characters are printed, so the oversized body does not flood the log.
    EXPECT_EQ(r.exit_code, 1) << c.body.substr(0, 40) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(world.wait_version(), installed);
}

TEST_F(SelfUpdate, AServerThatNeverAnswersEndsTheRun) {
  spit(world.root / "qz" / "latest.json", "{}");
  // The .hang file beside the document makes the server hold back its answer, so the request can
  // end only through the client's own limit.
  spit(world.root / "qz" / "latest.json.hang", "");
  // This test uses the client inside its own process, so the server address and CA file go through
  // this process's environment. They are needed only while Client::build runs.
  Context ctx = world.context();
  ::setenv("QZ_UPDATE_BASE", world.base.c_str(), 1);
  ::setenv("QZ_UPDATE_CA_FILE", world.ca.c_str(), 1);
  auto client = Client::build(ctx);
  ::unsetenv("QZ_UPDATE_BASE");
  ::unsetenv("QZ_UPDATE_CA_FILE");
  // Checked after the variables are unset, because a failed ASSERT returns at once and would leave
  // them set for later tests in this process.
  ASSERT_TRUE(client.ok());
  auto latest = resolve_latest(*client);
  ASSERT_FALSE(latest.ok());
  EXPECT_NE(latest.error().to_string().find("GET " + world.base + "/qz/latest.json"), std::string::npos)
      << latest.error().to_string();
}

TEST_F(SelfUpdate, AnAnnouncedLengthOverTheLimitIsRefusedBeforeReading) {
  world.publish("0.1.2", kQzNext, {});
  // The .lie file makes the server announce a false length: 536870913 bytes, one more than the
  // limit of 512 MiB (512 * 1024 * 1024 = 536870912).
  spit(fsys::path(world.release_dir("0.1.2") / (world.archive_name() + ".lie")), "");
  auto r = self_update();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("536870913 bytes announced, more than the 536870912 allowed"), std::string::npos) << r.err;
}

TEST_F(SelfUpdate, ASecondUpdateWhileOneHoldsTheLockExitsWithFour) {
  auto fd = open_lock_file(world.bin() / ".update.lock");
  ASSERT_TRUE(fd.ok());
  // An flock belongs to the open file, not to its path, so the child's own open of the same file
  // meets this lock. It lasts as long as fd stays open.
  ASSERT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  // --artifact names a local binary, so the run needs no published release to get as far as the
  // lock.
  auto r = world.run({(world.bin() / "qz").native(), "self-update", "--artifact", kQzNext.native()});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("another qz update is already in progress"), std::string::npos) << r.err;
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
}

TEST_F(SelfUpdate, ReportModeRecordsTheOutcome) {
  // The record must exist beforehand, because reporting updates a record and does not create one.
  // It starts without a pid, so the pid found afterwards was written by the updater.
  update_status::Record rec;
  rec.target_version = "0.1.2";
  rec.started_at_ms = core::now_ms();
  ASSERT_TRUE(update_status::write(world.data, rec).ok());
  // --from-self offers the build that is already running, so the run ends as up to date, which is
  // recorded as a success.
  auto r = world.run({(world.bin() / "qz").native(), "self-update", "--from-self"}, {{"QZ_UPDATE_REPORT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto after = update_status::read(world.data);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, update_status::State::succeeded);
  EXPECT_EQ(after->message, "already up to date (" + installed + ")");
  EXPECT_TRUE(after->pid.has_value());
  EXPECT_TRUE(after->finished_at_ms.has_value());
}

}  // namespace
}  // namespace qz::update::testing

namespace qz::update::testing {
namespace {

TEST_F(SelfUpdate, AClientStartsTheUpdateOverTheSocketAndFollowsIt) {
  world.publish("0.1.2", kQzNext, {});
  auto sock = world.data / "qz.sock";
  // Before any update the daemon answers with the state "none" instead of an error.
  auto before = std::get<json::Value>(call(sock, "gateway.update_status", json::Value::object()));
  EXPECT_EQ(before["state"], "none");
  auto unknown = std::get<CallErr>(call(sock, "gateway.bogus", json::Value::object()));
  EXPECT_EQ(unknown.display(), "rpc error -32601: unknown method: gateway.bogus");
  json::Value params = json::Value::object();
  params["version"] = "v0.1.2";
  auto started = call(sock, "gateway.update", params);
  // The text after << is evaluated only when the assertion fails, so std::get<CallErr> is not
  // reached on success.
  ASSERT_TRUE(std::holds_alternative<json::Value>(started)) << std::get<CallErr>(started).display();
  EXPECT_EQ(std::get<json::Value>(started)["status"], "started");
  // The updater restarts the service; the new daemon reads the same record.
  json::Value status;
  ASSERT_TRUE(qz::testing::eventually(
      [&] {
        // While the service restarts, calls fail or go unanswered. Such a failure only means
        // trying again, and the 500 ms limit keeps one dead connection from using up the three
        // minutes.
        auto s = call(sock, "gateway.update_status", json::Value::object(), std::chrono::milliseconds(500));
        if (!std::holds_alternative<json::Value>(s)) return false;
        status = std::get<json::Value>(s);
        return status["state"] != "running";
      },
      std::chrono::minutes(3)));
  // The poll stops at any state but "running", including "failed", so success has to be checked
  // separately. The dump then shows the recorded reason.
  EXPECT_EQ(status["state"], "succeeded") << status.dump();
  EXPECT_EQ(status["target_version"], "0.1.2");
  EXPECT_EQ(status["message"], "self-update complete: " + kNextVersion) << status.dump();
  EXPECT_EQ(world.wait_version(), kNextVersion);
  auto log = slurp(world.data / "logs" / "update.log");
  EXPECT_EQ(log.rfind("gateway.update: ", 0), 0u) << log;
}

}  // namespace
}  // namespace qz::update::testing
