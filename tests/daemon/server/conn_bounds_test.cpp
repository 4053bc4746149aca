// What one client can make the daemon hold: a client that sends requests without reading the replies stops
// being read once the replies waiting for it and the requests running for it reach their bounds, and still
// gets every answer once it reads.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/server/conn_fixture.hpp"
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
    for (std::size_t i = 1; i <= n; ++i) all += R"({"id":)" + std::to_string(i) + R"(,"method":"echo","params":[)" + std::to_string(i) + "]}\n";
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

}  // namespace
}  // namespace qz::server::testing
