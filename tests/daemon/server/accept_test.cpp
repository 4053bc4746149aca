// The accept loop over a real socket, its pause after failed accepts, the host name rule, and the forced
// exit of `run_with` on a second signal during a teardown that does not end.

#include "daemon/server/accept.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <csignal>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/app/serve.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/socket.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"

namespace qz::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rt::testing::LogCapture;

class AcceptTest : public rt::testing::RtTest {};

// Echoes one line back, upper-cased; the first connection waits until `release` is notified.
rt::awaitable<void> echo_one(std::shared_ptr<rt::Notify> release, std::shared_ptr<std::atomic<int>> served,
                             sys::ReadHalf r, sys::WriteHalf w) {
  if (served->fetch_add(1) == 0) {
    auto wait = release->notified();
    co_await std::move(wait);
  }
  boost::asio::streambuf buf;
  auto n = co_await boost::asio::async_read_until(r.stream(), buf, '\n', boost::asio::use_awaitable);
  std::string line(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
  for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  co_await boost::asio::async_write(w.stream(), boost::asio::buffer(line), boost::asio::use_awaitable);
}

// A handler's task may outlive the loop (and the handler object): the coroutine gets its own copies.
struct Echo {
  std::shared_ptr<rt::Notify> release = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

  ConnHandler handler() {
    return [release = release, served = served](sys::ReadHalf r, sys::WriteHalf w) {
      return echo_one(release, served, std::move(r), std::move(w));
    };
  }
};

rt::awaitable<void> count_one(std::shared_ptr<std::atomic<int>> served) {
  served->fetch_add(1);
  co_return;
}

rt::awaitable<std::string> ask(fs::path socket, std::string line) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto op = sys::connect(ex, socket);
  auto conn = co_await std::move(op);
  if (!conn.ok()) co_return "connect failed: " + conn.error().to_string();
  line += '\n';
  co_await boost::asio::async_write(*conn, boost::asio::buffer(line), boost::asio::use_awaitable);
  boost::asio::streambuf buf;
  auto n = co_await boost::asio::async_read_until(*conn, buf, '\n', boost::asio::use_awaitable);
  co_return std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n - 1);
}

// Each connection runs on its own task: one that hangs holds up neither the next connection nor the stop,
// and the loop does not wait for it.
TEST_F(AcceptTest, ConnectionsRunApartAndStopDoesNotWaitForThem) {
  qz::testing::TempDir dir;
  const fs::path socket = dir / "qz.sock";
  Echo echo;
  auto stop = std::make_shared<rt::Notify>();
  std::string second = run([&]() -> rt::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto bound = sys::bind_private(ex, socket);
    if (!bound.ok()) co_return bound.error().to_string();
    auto listener = std::make_shared<sys::UnixListener>(std::move(*bound));
    AcceptLoop loop;
    loop.accept = [listener] { return sys::accept(*listener); };
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    loop.stop = [stop, stopped]() -> rt::awaitable<void> {
      if (stopped->load()) co_return;
      auto wait = stop->notified();
      co_await std::move(wait);
      stopped->store(true);
      stop->notify_one();  // level: every later wait completes too
    };
    loop.handler = echo.handler();
    auto connections = loop.connections;  // kept: the connections outlive the loop
    auto serving = spawn(ex, run_accept_loop(std::move(loop)));

    auto hanging = ex;
    auto first = spawn(hanging, ask(socket, "first"));
    while (echo.served->load() < 1) co_await rt::sleep_for(1ms);
    auto answer = co_await ask(socket, "second");
    stop->notify_one();
    auto joined = serving.join();
    co_await std::move(joined);
    // The hanging connection is still served after the loop ended.
    echo.release->notify_one();
    auto first_answer = co_await first.join();
    co_return answer + "," + first_answer;
  });
  EXPECT_EQ(second, "SECOND,FIRST");
}

// Echoes lines until the end of the stream, noting the thread each step ran on.
using Seen = std::vector<std::set<std::thread::id>>;

rt::awaitable<void> echo_noting(std::shared_ptr<std::mutex> m, std::shared_ptr<Seen> seen, sys::ReadHalf r,
                                sys::WriteHalf w) {
  std::size_t mine = 0;
  {
    std::lock_guard l(*m);
    mine = seen->size();
    seen->emplace_back().insert(std::this_thread::get_id());
  }
  boost::asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await boost::asio::async_read_until(r.stream(), buf, '\n',
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    co_await boost::asio::async_write(w.stream(), boost::asio::buffer(line), boost::asio::use_awaitable);
    std::lock_guard l(*m);
    (*seen)[mine].insert(std::this_thread::get_id());
  }
}

TEST_F(AcceptTest, EachConnectionStaysOnOneWorkerAndConnectionsAreSharedOut) {
  qz::testing::TempDir dir;
  const fs::path socket = dir / "qz.sock";
  auto m = std::make_shared<std::mutex>();
  auto seen = std::make_shared<Seen>();
  auto stop = std::make_shared<rt::Notify>();
  std::string answers = run([&]() -> rt::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto bound = sys::bind_private(ex, socket);
    if (!bound.ok()) co_return bound.error().to_string();
    auto listener = std::make_shared<sys::UnixListener>(std::move(*bound));
    AcceptLoop loop;
    loop.accept = [listener] { return sys::accept(*listener); };
    loop.stop = [stop]() -> rt::awaitable<void> {
      auto wait = stop->notified();
      co_await std::move(wait);
      stop->notify_one();
    };
    loop.handler = [m, seen](sys::ReadHalf r, sys::WriteHalf w) {
      return echo_noting(m, seen, std::move(r), std::move(w));
    };
    auto connections = loop.connections;
    auto serving = spawn(ex, run_accept_loop(std::move(loop)));
    std::string all;
    // One connection per worker, each asked many times: a step resumed on another worker shows.
    for (int c = 0; c < 4; ++c) {
      auto op = sys::connect(ex, socket);
      auto conn = co_await std::move(op);
      if (!conn.ok()) co_return "connect failed: " + conn.error().to_string();
      boost::asio::streambuf buf;
      for (int i = 0; i < 50; ++i) {
        std::string line = std::to_string(c) + "." + std::to_string(i) + "\n";
        co_await boost::asio::async_write(*conn, boost::asio::buffer(line), boost::asio::use_awaitable);
        auto n = co_await boost::asio::async_read_until(*conn, buf, '\n', boost::asio::use_awaitable);
        if (i == 49) {
          const auto data = buf.data();  // its iterators point into this buffer sequence
          all += std::string(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + n - 1) + " ";
        }
        buf.consume(n);
      }
    }
    stop->notify_one();
    auto joined = serving.join();
    co_await std::move(joined);
    auto ending = connections->stop();
    co_await std::move(ending);
    co_return all;
  });
  EXPECT_EQ(answers, "0.49 1.49 2.49 3.49 ");
  ASSERT_EQ(seen->size(), 4u);
  std::set<std::thread::id> workers;
  for (const auto& threads : *seen) {
    EXPECT_EQ(threads.size(), 1u);
    workers.insert(threads.begin(), threads.end());
  }
  // Four connections in turn on four workers.
  EXPECT_EQ(workers.size(), 4u);
}

// Connections already waiting win every race against the stop: the loop must still end once asked, without
// taking them all first.
TEST_F(AcceptTest, AStopEndsTheLoopThoughConnectionsKeepWaiting) {
  qz::testing::TempDir dir;
  const fs::path socket = dir / "qz.sock";
  constexpr int kWaiting = 200;
  auto served = std::make_shared<std::atomic<int>>(0);
  std::vector<int> clients;
  run([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto bound = sys::bind_private(ex, socket);
    if (!bound.ok()) co_return;
    auto listener = std::make_shared<sys::UnixListener>(std::move(*bound));
    for (int i = 0; i < kWaiting; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) clients.push_back(fd);
      else ::close(fd);
    }
    AcceptLoop loop;
    loop.accept = [listener] { return sys::accept(*listener); };
    loop.stop = []() -> rt::awaitable<void> { co_return; };  // asked to stop before the loop began
    loop.handler = [served](sys::ReadHalf, sys::WriteHalf) { return count_one(served); };
    co_await run_accept_loop(std::move(loop));
  });
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(clients.size(), static_cast<std::size_t>(kWaiting));
  EXPECT_LT(served->load(), kWaiting / 2);
}

// A failing accept (no descriptors left) is logged each time and retried only after the pause, so the loop
// cannot spin; the stop still ends the loop during a pause.
TEST_F(AcceptTest, FailedAcceptsAreLoggedAndPaced) {
  struct Shared {
    std::vector<rt::Clock::time_point> calls;
    rt::Notify stop;
  };
  auto shared = std::make_shared<Shared>();
  const auto pause = 30ms;
  run([&]() -> rt::awaitable<void> {
    AcceptLoop loop;
    loop.accept = [shared]() -> rt::awaitable<Result<sys::UnixStream>> {
      shared->calls.push_back(rt::Clock::now());
      if (shared->calls.size() == 4) {
        shared->stop.notify_one();
        co_await rt::sleep_for(std::chrono::hours(1));
      }
      co_return Error::from_errno("accept", EMFILE);
    };
    loop.stop = [shared]() -> rt::awaitable<void> {
      auto wait = shared->stop.notified();
      co_await std::move(wait);
      shared->stop.notify_one();
    };
    loop.handler = [](sys::ReadHalf, sys::WriteHalf) -> rt::awaitable<void> { co_return; };
    loop.error_pause = pause;
    co_await run_accept_loop(std::move(loop));
  });
  ASSERT_EQ(shared->calls.size(), 4u);
  for (std::size_t i = 1; i < shared->calls.size(); ++i) EXPECT_GE(shared->calls[i] - shared->calls[i - 1], pause);
  EXPECT_EQ(LogCapture::get().count({"WARN qz::server: accept error: accept: Too many open files"}), 3u);
}

TEST(HostName, TrimmedOrUnknown) {
  struct Case {
    std::string node, want;
  };
  for (const auto& c : {Case{"box", "box"}, Case{"  mac.local\n", "mac.local"}, Case{"", "unknown"},
                        Case{" \t", "unknown"}, Case{"caf\xc3", "unknown"}, Case{"h\xc3\xa9te", "h\xc3\xa9te"}}) {
    EXPECT_EQ(host_name_from(c.node), c.want) << c.node;
  }
  EXPECT_FALSE(hostname().empty());
}

// Sends this process SIGTERM once `socket` accepts a connection, from a thread of its own.
void signal_once_listening(fs::path socket) {
  std::thread first([socket = std::move(socket)] {
    for (;;) {
      if (int fd = qz::testing::connect_unix(socket); fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ::kill(::getpid(), SIGTERM);
  });
  first.detach();
}

// Runs the daemon with a teardown that never ends, sends itself SIGTERM once the socket accepts and
// SIGINT from inside the teardown: the process must end with status 1 and without its socket.
[[noreturn]] void serve_with_stuck_teardown(fs::path dir) {
  rt::Runtime runtime;
  signal_once_listening(dir / "qz.sock");
  app::ServeParts parts;
  parts.stop_all = [](std::shared_ptr<app::Daemon>) -> rt::awaitable<void> {
    ::kill(::getpid(), SIGINT);
    co_await rt::sleep_for(std::chrono::hours(1));
  };
  auto result = rt::block_on(runtime, app::run_with(dir, p2p::P2pConfig{}, std::move(parts)));
  std::_Exit(result.ok() ? 0 : 2);
}

// Runs the daemon to its orderly end, then, with the runtime still to be shut down, sends itself a second
// signal and waits: the process must end with status 1 there and then, not after the wait.
[[noreturn]] void serve_then_signal_again(fs::path dir) {
  rt::Runtime runtime;
  signal_once_listening(dir / "qz.sock");
  app::ServeParts parts;
  parts.stop_all = [](std::shared_ptr<app::Daemon>) -> rt::awaitable<void> { co_return; };
  auto result = rt::block_on(runtime, app::run_with(dir, p2p::P2pConfig{}, std::move(parts)));
  if (!result.ok()) std::_Exit(2);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(60s);  // a shutdown held up for this long is as good as one that never ends
  std::_Exit(0);
}

TEST(ServeShutdown, ASignalAfterTheTeardownStillEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qz::testing::DeathTestDir data("QZ_TEST_LATE_SIGNAL_DIR");
  EXPECT_EXIT(serve_then_signal_again(data.dir), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data.dir / "qz.sock")));
}

TEST(ServeShutdown, SecondSignalDuringTeardownExitsOneAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qz::testing::DeathTestDir data("QZ_TEST_STUCK_TEARDOWN_DIR");
  EXPECT_EXIT(serve_with_stuck_teardown(data.dir), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data.dir / "qz.sock")));
  EXPECT_TRUE(fs::exists(data.dir / "qz.lock"));
}

}  // namespace
}  // namespace qz::server
