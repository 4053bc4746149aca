// What one client can make the daemon hold: a client that sends requests without reading the replies stops
// being read once the replies waiting for it and the requests running for it reach their bounds, and still
// gets every answer once it reads.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/frame_request.hpp"
#include "daemon/wire/frame_io.hpp"

namespace qz::server::testing {
namespace {

using json::Value;

// Bytes the daemon has not read yet from its end of the pair.
int unread(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCINQ, &n) != 0) return -1;
  return n;
}

TEST_F(ConnTest, AClientThatReadsNothingIsNoLongerReadUntilItReadsAndThenGetsEveryAnswer) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{8}, wire::kRunningRequests}) {
    SCOPED_TRACE(limit);
    auto stats = std::make_shared<ConnStats>();
    ConnOptions o = options();
    o.running_requests = limit;
    o.stats = stats;
    auto s = serve({}, o);
    // Far more than the queue, the running requests and both socket buffers hold together.
    const std::size_t n = wire::kConnQueueLines * 8;
    std::string all;
    for (std::size_t i = 1; i <= n; ++i)
      all += R"({"id":)" + std::to_string(i) + R"(,"method":"echo","params":[)" + std::to_string(i) + "]}\n";
    std::atomic<bool> written{false};
    std::thread writer([&] {
      EXPECT_TRUE(s.client.send(all));
      written = true;
    });
    // The handler waits for a running request to queue its reply, and the client's bytes wait in its socket.
    ASSERT_TRUE(qz::testing::eventually([&] { return stats->paused.load() && unread(s.daemon_fd) > 0; }));
    EXPECT_FALSE(written.load()) << "the rest of the requests cannot fit in the socket buffers";
    EXPECT_EQ(stats->most_running.load(), limit);

    std::vector<int> answered(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      Value r = s.client.reply();
      ASSERT_TRUE(r["id"].is_number_unsigned()) << r.dump();
      const std::uint64_t id = r["id"];
      ASSERT_TRUE(id >= 1 && id <= n) << id;
      EXPECT_EQ(r["result"], Value::array({id}));
      ++answered[id];
    }
    writer.join();
    for (std::size_t id = 1; id <= n; ++id) ASSERT_EQ(answered[id], 1) << "request " << id;
    EXPECT_LE(stats->most_running.load(), limit);
    EXPECT_FALSE(stats->paused.load());
    s.client.shutdown_write();
    EXPECT_TRUE(s.client.ends());
    join(s);
  }
}

// A frame of `size` bytes: `head`, then `fill` repeated, then `tail`.
std::string frame_of(std::size_t size, const std::string& head, const std::string& fill, const std::string& tail) {
  std::string f = head;
  while (f.size() + fill.size() + tail.size() <= size) f += fill;
  return f + tail;
}

// Large frames are read on the blocking pool and answered as any frame is, whatever they hold.
TEST_F(ConnTest, LargeFramesAreAnsweredAsSmallOnesAre) {
  const std::size_t size = kLargeFrame + 4096;
  struct Case {
    const char* name;
    std::string frame;
    Value id;
    std::optional<std::int64_t> code;  // none: answered with a result
  };
  const std::vector<Case> cases = {
      {"array params", frame_of(size, R"({"id":1,"method":"echo","params":[)", "0,", "0]}"), 1, std::nullopt},
      {"string params", frame_of(size, R"({"id":2,"method":"conn_id","params":")", "a", "\"}"), 2, std::nullopt},
      {"not JSON", frame_of(size, R"({"id":3,"method":"echo","params":[)", "0,", "0"), nullptr, -32700},
      {"bad shape", frame_of(size, R"({"id":4,"method":5,"params":[)", "0,", "0]}"), 4, -32600},
  };
  auto s = serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.frame.size(), kLargeFrame);
    std::thread writer([&] { s.client.send(c.frame + "\n"); });
    Value r = s.client.reply();
    writer.join();
    EXPECT_EQ(r["id"], c.id);
    if (c.code) {
      EXPECT_EQ(r["error"]["code"], *c.code) << r.dump().substr(0, 200);
    } else {
      EXPECT_FALSE(r.contains("error")) << r.dump().substr(0, 200);
    }
  }
  // The frame loop goes on after each.
  ASSERT_TRUE(s.client.send(R"({"id":5,"method":"echo","params":[5]})"
                            "\n"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 5}, {"result", {5}}}));
}

// However many clients send large frames at once, only kLargeReads of them are read at a time, and every
// one is answered.
TEST_F(ConnTest, LargeFramesOfManyClientsAreReadAFewAtATime) {
  const std::string head = R"({"id":7,"method":"echo","params":[)", tail = "0]}\n";
  const std::string frame = frame_of(2 * kLargeFrame, head, "0,", tail);
  const std::size_t elements = (frame.size() - head.size() - tail.size()) / 2 + 1;
  constexpr int kClients = 6;
  std::vector<Served> served;
  for (int i = 0; i < kClients; ++i) served.push_back(serve());
  std::vector<std::thread> writers;
  for (auto& s : served) writers.emplace_back([&s, &frame] { s.client.send(frame); });
  for (auto& s : served) {
    s.client.wait_up_to(60);
    Value r = s.client.reply();
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["result"].size(), elements);
  }
  for (auto& t : writers) t.join();
  EXPECT_GE(large_reads_most(), 1u);
  EXPECT_LE(large_reads_most(), kLargeReads);
  EXPECT_EQ(large_reads_running(), 0u);
}

}  // namespace
}  // namespace qz::server::testing
