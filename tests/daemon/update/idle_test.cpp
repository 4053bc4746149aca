// The one-call RPC client and the idle checks against a scripted daemon on a real Unix socket.

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/client.hpp"
#include "daemon/update/driver.hpp"
#include "daemon/update/swap.hpp"
#include "daemon/update/preflight.hpp"
#include "daemon/update/world.hpp"
#include "support/json/json.hpp"

namespace qz::update::testing {
namespace {

// Answers each connection's request with the line the script gives for its method (none: close at once).
class FakeDaemon {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& method)>;
  // Binding and listening finish before the constructor returns, so a call made right after it
  // finds a socket to connect to, even if the thread has not reached accept4 yet. The kernel
  // queues the connection until then.
  FakeDaemon(const fsys::path& socket, Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    // Started in the body rather than the initializer list, because m_ and calls_ are declared
    // after thread_ and would not be constructed yet when serve() used them.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends the loop if the thread is busy with a connection, and the shutdown wakes it if it
  // is blocked in accept4. Either way serve() returns, which the join depends on.
  ~FakeDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy taken under the lock, since the serving thread may append while a test looks at
  // the list.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  // Connections are served one after another, each for a single request, and closed once the
  // answer is written. Tests can therefore count requests by counting entries in calls_.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      // End of input also ends the line, so a client that hangs up early leaves a partial or empty
      // line. If that does not parse, the method is recorded as an empty string.
      auto req = json::parse(line);
      std::string method = req.ok() ? (*req)["method"].get<std::string>() : "";
      {
        // Recorded before the answer goes out, so a client that has its reply can rely on finding
        // the call in calls(). The lock is dropped before the script runs.
        std::lock_guard l(m_);
        calls_.push_back(method);
      }
      // With nullopt nothing is written and the client sees the connection end without a byte.
      if (auto answer = script_(method)) {
        auto text = *answer;
        (void)::write(c, text.data(), text.size());
      }
      ::close(c);
    }
  }
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

// The id is fixed at 1 because that is the one call() waits for; the newline ends the message.
std::string result(const std::string& json) { return "{\"id\":1,\"result\":" + json + "}\n"; }

TEST(DaemonCall, SkipsOtherTrafficAndMapsErrors) {
  World world;
  auto sock = world.tmp.path() / "s";
  // Method "a" puts everything call() must pass over ahead of the real answer: a notification
  // without an id, an empty line, text that is not JSON, another id, and the id 1 as a string
  // instead of a number.
  FakeDaemon d(sock, [](const std::string& m) -> std::optional<std::string> {
    if (m == "a")
      return "{\"method\":\"note\"}\n\nnot json\n{\"id\":2,\"result\":1}\n{\"id\":\"1\"}\n" + result("{\"x\":1}");
    if (m == "b") return "{\"id\":1}\n";
    if (m == "c") return "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"unknown method: c\"}}\n";
    if (m == "d") return "{\"id\":1,\"error\":{\"message\":5}}\n";
    return std::nullopt;
  });
  auto a = call(sock, "a", json::Value::object());
  ASSERT_TRUE(std::holds_alternative<json::Value>(a));
  EXPECT_EQ(std::get<json::Value>(a)["x"], 1);
  // An answer with the right id but neither result nor error counts as success with a null value.
  EXPECT_TRUE(std::get<json::Value>(call(sock, "b", json::Value::object())).is_null());
  // std::get throws if the call succeeded after all, so a wrong alternative fails the test here.
  auto c = std::get<CallErr>(call(sock, "c", json::Value::object()));
  EXPECT_EQ(c.code, -32601);
  EXPECT_EQ(c.display(), "rpc error -32601: unknown method: c");
  // An error object without a code, whose message is a number, falls back to code 0 and empty text
  // instead of being rejected.
  EXPECT_EQ(std::get<CallErr>(call(sock, "d", json::Value::object())).display(), "rpc error 0: ");
  EXPECT_EQ(std::get<CallErr>(call(sock, "e", json::Value::object())).display(),
            "daemon closed the connection before answering e");
  // No socket exists at this path, so the failure comes from connecting, before any request is
  // sent.
  auto missing = std::get<CallErr>(call(world.tmp.path() / "none", "hello", json::Value::object()));
  EXPECT_EQ(missing.kind, CallErr::Kind::Connect);
}

TEST(DaemonCall, ADaemonThatNeverAnswersTimesOut) {
  World world;
  auto sock = world.tmp.path() / "s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::listen(fd, 4);  // accepted by the kernel, never read
  // The backlog lets the connect succeed, so the 1000 ms run out while waiting for the answer. The
  // message gives the limit in seconds.
  auto r = std::get<CallErr>(call(sock, "hello", json::Value::object(), std::chrono::milliseconds(1000)));
  EXPECT_EQ(r.display(), "hello timed out after 1s");
  ::close(fd);
}

// Ids follow the position: "ria" gives s0 running, s1 idle and s2 requires_action. Any letter
// other than r and a means idle.
std::string sessions(const std::string& states) {
  // "r" running, "a" waiting on an approval, "i" idle
  std::string out = "{\"sessions\":[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    std::string st = states[i] == 'r' ? "running" : states[i] == 'a' ? "requires_action" : "idle";
    out += (i ? "," : "") + std::string("{\"id\":\"s") + std::to_string(i) + "\",\"title\":\"chat\",\"state\":\"" + st +
           "\"}";
  }
  return out + "]}";
}

// listing and turns are declared ahead of the daemon because its script holds references to them;
// the daemon is destroyed first, which joins the thread that reads them.
TEST(IdleCheck, RunningTurnsRefuseOrWaitAndApprovalsDoNotBlock) {
  World world;
  Context ctx = world.context();
  std::string listing;
  std::atomic<int> turns{2};
  FakeDaemon d(ctx.socket(), [&](const std::string& m) -> std::optional<std::string> {
    if (m == "system.status") return result("{\"active_turns\":" + std::to_string(turns.load()) + "}");
    if (m == "session.list") return result(listing);
    return std::nullopt;
  });
  std::set<std::string> listed;
  listing = sessions("ria");
  // The last argument says whether the caller is willing to wait. With false and s0 running, the
  // check is an error that tells the user what to do.
  auto refused = idle_check(ctx, listed, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "2 turns active — re-run with --when-idle or wait");

  listing = sessions("aa");
  // An ok result of false means there is nothing to wait for. The exact set also shows that s2,
  // which was waiting in the earlier listing, has not been carried over.
  auto approvals = idle_check(ctx, listed, false);
  ASSERT_TRUE(approvals.ok());
  EXPECT_FALSE(*approvals);
  EXPECT_EQ(listed, (std::set<std::string>{"s0", "s1"}));
  EXPECT_EQ(last_line(), "only turns waiting on an approval — proceeding");

  // The same two approvals do hold up a caller willing to wait: true here means the wait is still
  // to be done, whereas true from wait_for_idle means idleness was reached.
  auto waits = idle_check(ctx, listed, true);
  ASSERT_TRUE(waits.ok());
  EXPECT_TRUE(*waits);
  // wait_for_idle blocks this thread, so another one ends the turns. The 8 requests include those
  // made by the three idle_check calls above.
  std::thread finish([&] {
    qz::testing::eventually([&] { return d.calls().size() > 8; });
    turns = 0;
  });
  auto idle = wait_for_idle(ctx, world.bin() / "qz.staged", std::chrono::steady_clock::now() + std::chrono::minutes(5));
  // Joined before any ASSERT, since a failed one returns from the test and destroying a joinable
  // std::thread terminates the process.
  finish.join();
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(*idle);
  EXPECT_EQ(last_line(), "daemon idle");
}

TEST(IdleCheck, NoDaemonIsIdleAndAnOldOneIsTooOldToAsk) {
  World world;
  Context ctx = world.context();
  std::set<std::string> listed;
  // Nothing listens on the socket yet. That counts as idle, not as an error, so an update can go
  // ahead with no daemon running.
  auto none = idle_check(ctx, listed, false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // Each method is answered with -32601, the JSON-RPC code for an unknown method. The check takes
  // this as a daemon that cannot tell, and lets the update proceed.
  FakeDaemon d(ctx.socket(), [](const std::string& m) -> std::optional<std::string> {
    return "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"unknown method: " + m + "\"}}\n";
  });
  auto old = idle_check(ctx, listed, false);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(*old);
  EXPECT_EQ(last_line(), "daemon too old to report idleness — proceeding without idle gate");
}

TEST(IdleCheck, TheWaitEndsAtItsDeadlineKeepingTheStagedFile) {
  World world;
  Context ctx = world.context();
  FakeDaemon d(ctx.socket(),
               [](const std::string&) -> std::optional<std::string> { return result("{\"active_turns\":1}"); });
  // The deadline has already come when the wait starts and the daemon stays busy. Running out of
  // time is an ok result of false, and the 24h in the message is fixed text, not worked out from
  // the deadline passed in.
  auto idle = wait_for_idle(ctx, world.bin() / "qz.staged", std::chrono::steady_clock::now());
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);
  EXPECT_EQ(last_line().rfind("still busy after 24h — staged file kept at ", 0), 0u);
}

TEST(Preflight, RefusesDowngradesAndForegroundDaemons) {
  World world;
  Context ctx = world.context();
  std::string version = "1.2.4";
  FakeDaemon d(ctx.socket(), [&](const std::string&) -> std::optional<std::string> {
    return result("{\"gateway_version\":\"" + version + "\"}");
  });
  auto target = world.bin() / "qz";
  // A refused downgrade is not an error: preflight returns a Done whose outcome says nothing was
  // installed. 1.2.4 is running, so 1.2.3 is older.
  auto down = preflight(ctx, target, "1.2.3", SourceKind::Release);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(std::get<Done>(*down).outcome, Outcome::NotInstalled);
  // With equal releases the build number decides: 1200 is running and 1137 is offered, so this is
  // a downgrade too.
  version = "1.2.3+b1200";
  EXPECT_EQ(std::get<Done>(*preflight(ctx, target, "1.2.3+b1137", SourceKind::Release)).outcome, Outcome::NotInstalled);
  version = "1.2.3+b1137";
  EXPECT_EQ(std::get<Done>(*preflight(ctx, target, "1.2.3+b1137", SourceKind::Release)).outcome, Outcome::UpToDate);
  // No service runs this daemon: status 3.
  version = "1.2.3";
  // A plain 1.2.3 is neither newer than 1.2.3+b1137 nor the same, so the version checks let this
  // pass and the missing service is what stops it.
  auto fg = preflight(ctx, target, "1.2.3+b1137", SourceKind::FromSelf);
  ASSERT_FALSE(fg.ok());
  EXPECT_EQ(exit_status_of(fg.error()), 3);
  EXPECT_NE(fg.error().to_string().find("this gateway is running in the foreground"), std::string::npos);
}

// An install against a busy daemon: refused and the staged copy kept, or, asked to wait, it lets go of the
// lock, waits until the turns end, takes the lock again and swaps. No service manager is asked (dry run).
TEST(IdleWait, AnInstallRefusesOrWaitsForRunningTurns) {
  World world;
  Context ctx = world.context();
  ctx.dry_run = true;
  ctx.child_env.emplace_back("QZ_SERVICE_DRY_RUN", "1");
  fsys::create_directories(world.bin());
  fsys::copy_file(kQz, world.bin() / "qz");
  // The service has to be installed first, as preflight refuses a daemon that no service runs.
  ASSERT_EQ(world.run({(world.bin() / "qz").native(), "service", "install"}, {{"QZ_SERVICE_DRY_RUN", "1"}}).exit_code,
            0);
  std::atomic<int> polls{0};
  // hello goes on reporting 0.1.1 after the swap, so the Installed outcome below does not depend
  // on the daemon's version changing.
  FakeDaemon d(ctx.socket(), [&](const std::string& m) -> std::optional<std::string> {
    if (m == "hello") return result("{\"gateway_version\":\"0.1.1\"}");
    if (m == "session.list") return result(sessions("r"));
    if (m == "system.status") return result(std::string("{\"active_turns\":") + (++polls > 4 ? "0" : "1") + "}");
    return std::nullopt;
  });
  auto refused = install_inner(ctx, kQzNext, SourceKind::Release, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "1 turns active — re-run with --when-idle or wait");
  EXPECT_TRUE(fsys::exists(world.bin() / "qz.staged"));

  // Reset so that the refused run's polls do not count. The waiting run is told 1 active turn on
  // polls 1 to 4 and 0 from the fifth, so it has to ask at least five times before it can swap.
  polls = 0;
  auto waited = install_inner(ctx, kQzNext, SourceKind::Release, true);
  ASSERT_TRUE(waited.ok()) << waited.error().to_string();
  EXPECT_EQ(*waited, Outcome::Installed);
  EXPECT_EQ(last_line(), "self-update complete: " + kNextVersion);
  EXPECT_EQ(binary_version(ctx, world.bin() / "qz").value(), kNextVersion);
  EXPECT_EQ(service::installed_exe(world.unit_dir()), world.bin() / "qz");
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
}

}  // namespace
}  // namespace qz::update::testing
