// Tool calls' threads are bounded and have an owner: calls past the bound wait their turn, and no thread is
// left running once `qz mcp`'s server returns, whether its input ended (every call answered first) or
// failed (running calls cut short).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/mcp/call_threads.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"

namespace qz::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StandInDaemon;

using ::qz::testing::live_threads_named;

TEST(CallThreads, FinishedThreadsAreJoinedAtTheNextStartAndTheRestByJoinAll) {
  CallThreads calls(kCallThreads, "qz-test-call");
  std::latch go(1);
  std::atomic<int> ended{0};
  calls.start([&] { ended.fetch_add(1); });
  // Its thread has ended (a thread leaves the task list as it exits, joined or not).
  ASSERT_TRUE(::qz::testing::eventually([&] { return ended.load() == 1 && live_threads_named("qz-test-call") == 0; }));
  for (int i = 0; i < 3; ++i)
    calls.start([&] {
      go.wait();
      ended.fetch_add(1);
    });
  EXPECT_EQ(calls.size(), 3u);
  // Each names itself as it starts.
  EXPECT_TRUE(::qz::testing::eventually([&] { return live_threads_named("qz-test-call") == 3; }));
  auto joined = std::async(std::launch::async, [&] { calls.join_all(); });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);  // still waiting on the three
  go.count_down();
  joined.get();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_EQ(live_threads_named("qz-test-call"), 0);
}

// Past the bound, calls wait for a thread to come free rather than fail or start one; a thread with nothing
// waiting ends.
TEST(CallThreads, CallsBeyondTheBoundWaitForAFreeThread) {
  CallThreads calls(2, "qz-test-bound");
  std::latch go(1);
  std::mutex mu;
  std::vector<int> ran;
  for (int i = 0; i < 6; ++i)
    calls.start([&, i] {
      if (i < 2) go.wait();
      std::lock_guard lock(mu);
      ran.push_back(i);
    });
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_TRUE(::qz::testing::eventually([&] { return live_threads_named("qz-test-bound") == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty());  // both threads hold a blocked call; the other four wait
  }
  EXPECT_EQ(live_threads_named("qz-test-bound"), 2);
  go.count_down();
  calls.join_all();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_EQ(live_threads_named("qz-test-bound"), 0);
}

// A thread that finished its call takes the next one instead of a new thread being started, and stays
// only until the owner joins: join_all() ends the idle ones at once, however long they would have waited.
TEST(CallThreads, AnIdleThreadTakesTheNextCallAndJoinAllEndsItAtOnce) {
  CallThreads calls(kCallThreads, "qz-test-idle", std::chrono::hours(1));
  std::vector<std::thread::id> ran_on;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    calls.start([&] {
      std::lock_guard lock(mu);
      ran_on.push_back(std::this_thread::get_id());
      done.set_value();
    });
    done.get_future().wait();
    // Counted once the call's thread is back waiting for work.
    ASSERT_TRUE(::qz::testing::eventually([&] { return calls.size() == 0; }));
  }
  ASSERT_EQ(ran_on.size(), 3u);
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
  EXPECT_EQ(live_threads_named("qz-test-idle"), 1);
  auto joined = std::async(std::launch::async, [&] { calls.join_all(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(live_threads_named("qz-test-idle"), 0);
  // The owner still serves calls after a join.
  std::promise<void> again;
  calls.start([&] { again.set_value(); });
  again.get_future().wait();
}

TEST(CallThreads, TheOwnerGoingJoinsWhatIsStillRunning) {
  std::atomic<bool> ended{false};
  std::latch go(1);
  auto owner = std::make_unique<CallThreads>(kCallThreads, "qz-test-call");
  owner->start([&] {
    go.wait();
    ended = true;
  });
  auto gone = std::async(std::launch::async, [&] { owner.reset(); });
  go.count_down();
  gone.get();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(live_threads_named("qz-test-call"), 0);
}

// `qz mcp`'s server run inside this process on pipes, in chat mode against a stand-in daemon.
struct InProcess : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::setenv("QUILLORY_SESSION_TOKEN", "tok-in-process", 1);
    ::setenv("QUILLORY_SOCKET", (dir / "qz.sock").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLORY_SESSION_TOKEN");
    ::unsetenv("QUILLORY_SOCKET");
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  std::future<Result<void>> serve() {
    return std::async(std::launch::async, [this] { return run(RunOptions{.in_fd = in[0], .out_fd = out[1]}); });
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void end_input() {
    ::close(in[1]);
    in[1] = -1;
  }

  qz::testing::TempDir dir;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

constexpr const char* kWait = R"({"id":7,"method":"tools/call","params":{"name":"wait","arguments":{}}})";

TEST_F(InProcess, EndOfInputReturnsOnlyAfterEveryCallThreadEnded) {
  StandInDaemon d(dir / "qz.sock", [](const std::string& m, const json::Value& p) {
    if (m != "collab.wait") return StandInDaemon::defaults(m, p);
    Reply r = Reply::ok(json::parse(R"({"events":[],"cursor":"wc1.x"})").value());
    r.delay = 300ms;
    return r;
  });
  auto served = serve();
  send(kWait);
  ASSERT_TRUE(d.await("collab.wait"));
  end_input();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  EXPECT_EQ(live_threads_named("qz-mcp-"), 0);
  EXPECT_EQ(d.seen("collab.ack").size(), 1u);  // the answer was written and its cursor acknowledged first
}

// A read error on the input (here a socket whose other end was closed with our answer unread in it) ends
// the command at once: running calls fail and are joined, nothing more is written.
TEST_F(InProcess, FailedInputCutsRunningCallsShortAndJoinsThem) {
  StandInDaemon d(dir / "qz.sock", [](const std::string& m, const json::Value& p) {
    if (m != "collab.wait") return StandInDaemon::defaults(m, p);
    Reply r;
    r.silent = true;  // a wait the daemon never answers (its own limit is 70 s)
    return r;
  });
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto served = std::async(std::launch::async, [&] { return run(RunOptions{.in_fd = pair[0], .out_fd = pair[0]}); });
  auto say = [&](const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(pair[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  say(kWait);
  ASSERT_TRUE(d.await("collab.wait"));
  EXPECT_TRUE(::qz::testing::eventually([] { return live_threads_named("qz-mcp-call") == 1; }));
  say(R"({"id":8,"method":"ping"})");
  pollfd answered{pair[1], POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 20000), 1);
  ::close(pair[1]);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "reading standard input: Connection reset by peer");
  EXPECT_EQ(live_threads_named("qz-mcp-"), 0);
  EXPECT_TRUE(d.seen("collab.ack").empty());
  ::close(pair[0]);
}

}  // namespace
}  // namespace qz::mcp
