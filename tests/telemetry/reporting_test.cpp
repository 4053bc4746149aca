#include "telemetry/reporting.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "support/json/json.hpp"
#include "telemetry/dsn.hpp"
#include "telemetry/scrub.hpp"
#include "telemetry/state.hpp"

namespace {

using namespace std::chrono_literals;
namespace tl = qz::telemetry;

TEST(Dsn, ParseAndEndpoint) {
  auto d = tl::parse_dsn("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope_url(), "https://o1.ingest.example.com/api/42/envelope/");
  EXPECT_EQ(d->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123");
  auto p = tl::parse_dsn("http://key:secret@127.0.0.1:9000/sub/path/7");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->envelope_url(), "http://127.0.0.1:9000/sub/path/api/7/envelope/");
  EXPECT_NE(p->auth_header("c").find("sentry_secret=secret"), std::string::npos);
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://k@/1", "https://k@h", "https://k@h/",
                          "https://k@h:99999/1", "https://@h/1"})
    EXPECT_FALSE(tl::parse_dsn(bad)) << bad;
}

TEST(Reporting, EnvironmentAndRelease) {
  EXPECT_EQ(tl::environment_name("0.4.0.dev"), "development");
  EXPECT_EQ(tl::environment_name(".dev"), "development");
  EXPECT_EQ(tl::environment_name("0.4.0dev"), "production");
  EXPECT_EQ(tl::environment_name("dev"), "production");
  EXPECT_EQ(tl::environment_name("0.4.0"), "production");
  EXPECT_EQ(tl::release_name("0.4.0"), "qz@0.4.0");
}

TEST(Reporting, BlankOrInvalidDsnStartsNothing) {
  tl::ENABLED.store(false);
  for (const char* dsn : {"", "   ", "nonsense"}) {
    auto g = tl::init({"qz@1", "id-1", dsn, "production", true});
    EXPECT_FALSE(g.has_value()) << dsn;
    EXPECT_FALSE(tl::ENABLED.load());
    EXPECT_FALSE(tl::ACTIVE.load());
  }
}

TEST(Reporting, NothingSentWhileOffOnlyScrubbedEnvelopesWhenOn) {
  qz::testing::LoopbackServer server;
  tl::set_local_names(tl::LocalNames::from("/home/someone", "buildbox"));
  const std::string dsn = "  http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/3  ";
  auto guard = tl::init({tl::release_name("1.2.3"), "install-9", dsn, "production", false});
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(tl::ACTIVE.load());
  EXPECT_FALSE(tl::ENABLED.load());
  auto layer = tl::tracing_layer();

  auto emit = [&](qz::log::Level level, std::string_view msg) {
    layer(qz::log::Record{level, "qz::engine", msg, {qz::log::kv("path", "/home/someone/x")}});
  };
  emit(qz::log::Level::error, "while off: /home/someone/secret.txt");
  ASSERT_TRUE(guard->flush(5s));
  EXPECT_TRUE(server.requests().empty());

  tl::ENABLED.store(true);
  emit(qz::log::Level::warn, "a warning never becomes a report");
  emit(qz::log::Level::error, "open /home/someone/work/a.txt failed on buildbox for jane@example.com");
  ASSERT_TRUE(guard->flush(5s));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/3/envelope/");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.headers.at("x-sentry-auth").rfind("Sentry sentry_version=7, sentry_client=", 0), 0u);
  EXPECT_NE(r.headers.at("x-sentry-auth").find("sentry_key=pubkey"), std::string::npos);

  // Envelope: header line, item header with the payload's length, payload.
  auto l1 = r.body.find('\n'), l2 = r.body.find('\n', l1 + 1);
  auto header = qz::json::parse(r.body.substr(0, l1));
  auto item = qz::json::parse(r.body.substr(l1 + 1, l2 - l1 - 1));
  std::string payload = r.body.substr(l2 + 1);
  ASSERT_FALSE(payload.empty());
  ASSERT_EQ(payload.back(), '\n');
  payload.pop_back();
  ASSERT_TRUE(header.ok() && item.ok());
  EXPECT_EQ((*item)["type"], "event");
  EXPECT_EQ((*item)["length"], payload.size());
  auto event = qz::json::parse(payload);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ((*header)["event_id"], (*event)["event_id"]);
  EXPECT_EQ((*event)["level"], "error");
  EXPECT_EQ((*event)["release"], "qz@1.2.3");
  EXPECT_EQ((*event)["environment"], "production");
  EXPECT_EQ((*event)["user"], (qz::json::Value{{"id", "install-9"}}));
  EXPECT_EQ((*event)["logentry"]["message"], "open <path> failed on <host> for <email>");
  EXPECT_EQ((*event)["extra"], qz::json::Value::object());
  EXPECT_FALSE(event->contains("server_name"));
  EXPECT_FALSE(event->contains("breadcrumbs") && !(*event)["breadcrumbs"].empty());
  EXPECT_EQ(payload.find("someone"), std::string::npos);
  EXPECT_EQ(payload.find("buildbox"), std::string::npos);

  // Off again at run time: the next error stays on the machine.
  tl::ENABLED.store(false);
  emit(qz::log::Level::error, "after switching off");
  ASSERT_TRUE(guard->flush(5s));
  EXPECT_EQ(server.requests().size(), 1u);

  guard.reset();
  EXPECT_FALSE(tl::ACTIVE.load());
  tl::ENABLED.store(true);
  emit(qz::log::Level::error, "no client bound");  // goes nowhere
  EXPECT_EQ(server.requests().size(), 1u);
  tl::ENABLED.store(false);
}

// Reports queued behind a slow send when the user turns reporting off stay on the machine.
TEST(Reporting, TurningReportsOffDropsTheQueuedOnes) {
  qz::testing::LoopbackServer server;
  auto guard =
      tl::init({"qz@1", "id", "http://k@127.0.0.1:" + std::to_string(server.port()) + "/1", "production", true});
  ASSERT_TRUE(guard);
  tl::ENABLED.store(true);
  server.hold(true);
  for (int i = 0; i < 3; ++i) tl::capture_event({{"message", "m" + std::to_string(i)}});
  std::this_thread::sleep_for(100ms);  // the first is on its way, the others wait behind it
  tl::ENABLED.store(false);
  server.hold(false);
  ASSERT_TRUE(guard->flush(10s));
  EXPECT_LE(server.requests().size(), 1u);
}

TEST(Reporting, ClosingWithAnUnreachableEndpointStaysWithinTheLimit) {
  // A port nobody listens on: the send fails fast; closing never waits past the limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string dsn = "http://k@127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/1";
  auto t0 = std::chrono::steady_clock::now();
  {
    auto guard = tl::init({"qz@1", "id", dsn, "production", true});
    ASSERT_TRUE(guard);
    tl::ENABLED.store(true);
    for (int i = 0; i < 50; ++i) tl::capture_event({{"message", "m"}});  // more than the queue holds
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ::close(fd);
  tl::ENABLED.store(false);
}

}  // namespace

namespace {

TEST(ReportingDeathTest, AnUncaughtExceptionIsSentBeforeTheProcessEnds) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child forked from a process with threads, and this "
                  "child, forked beside the test's server, must start two";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  qz::testing::LoopbackServer server;  // keeps accepting in this process while the child dies
  const std::string dsn = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/5";
  EXPECT_DEATH(
      {
        tl::set_local_names(tl::LocalNames::from("/home/someone", "buildbox"));
        auto guard = tl::init({"qz@1", std::string("install-t"), dsn, "production", true});
        // A worker thread that throws out of its function ends the process.
        std::thread([] { throw std::runtime_error("boom reading /home/someone/notes.txt"); }).join();
      },
      "");
  for (int i = 0; i < 400 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].body;
  auto payload = body.substr(body.find('\n', body.find('\n') + 1) + 1);
  auto event = qz::json::parse(payload.substr(0, payload.size() - 1));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ((*event)["level"], "fatal");
  const auto& ex = (*event)["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "boom reading <path>");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
  EXPECT_EQ((*event)["user"]["id"], "install-t");
}

}  // namespace
