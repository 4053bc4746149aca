// Two linked `qz serve` daemons over the P2P transport: A's chat sends message after message to B's paused
// chat, and B's to A's, while B is killed with SIGKILL and started again, over and over. Once B stays up,
// A's remote worker hands every outbox row over: none is left waiting "offline".

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/peers/linked_daemons.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"

namespace qz::collab::peers::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qz::server::testing::Peer;
using qz::testing::connect_unix;
using qz::testing::ServeProcess;

// A's outbox rows still waiting "offline".
std::vector<std::string> offline(const fs::path& data, const std::vector<std::string>& ids) {
  // The database file is read directly while A's daemon still runs on it, so the result is a
  // snapshot that the caller has to poll.
  std::vector<std::string> out;
  auto db = core::db::Db::open(data / "qz.sqlite3");
  // A database that can't be opened counts every id as still waiting, so a failed read keeps the
  // caller polling and can't pass for success.
  if (!db.ok()) return ids;
  for (const auto& id : ids) {
    auto row = core::db::MessageStore(*db).get_message(id);
    // A missing or unreadable row counts as waiting too. An empty result therefore means that each
    // id was found with some other `waiting` value, or none; the state of the row isn't looked at.
    if (!row.ok() || !*row || (*row)->waiting == protocol::collab::DeliveryWait::offline) out.push_back(id);
  }
  return out;
}

// Two threads keep sending while the main thread kills and restarts B. A is never restarted, so
// its outbox and its sender's connection span all the rounds.
TEST(RemoteWorkerKills, EveryOutboxRowReachesAPeerKilledOverAndOver) {
  collab_test::P2pRelay relay;
  qz::testing::TempDir a_dir, b_dir;
  prepare(a_dir.path(), "m-a");
  prepare(b_dir.path(), "m-b");
  qz::testing::seed_stored_chat(a_dir.path(), "s-a", a_dir.path() / "proj");
  qz::testing::seed_stored_chat(b_dir.path(), "s-b", b_dir.path() / "proj");
  std::vector<std::string> env{"QZ_PEER_DEADLINES_MS=2000,2000,2000", "QZ_REMOTE_WORKER_MS=300", "PATH=/usr/bin:/bin",
                               relay.ca_env()};
  ServeProcess a(a_dir.path(), relay.serve_args(a_dir.path()), std::nullopt, env);
  // Optional, so that each round can destroy the process object and build a new one on the same
  // data dir.
  std::optional<ServeProcess> b;
  b.emplace(b_dir.path(), relay.serve_args(b_dir.path()), std::nullopt, env);
  ASSERT_TRUE(a.wait_listening()) << a.err();
  ASSERT_TRUE(b->wait_listening()) << b->err();
  // The relay's event list keeps earlier registrations, so a wait after a restart has to ask for
  // one more than before; asking for one would succeed at once on the old entry.
  std::size_t b_starts = 1;
  ASSERT_TRUE(relay.registered(a_dir.path())) << a.err();
  ASSERT_TRUE(relay.registered(b_dir.path())) << b->err();
  {
    Peer on_a(connect_unix(a_dir.path() / "qz.sock"));
    Peer on_b(connect_unix(b_dir.path() / "qz.sock"));
    link(on_a, "m-a", "A", on_b, "m-b", "B");
    link(on_b, "m-b", "B", on_a, "m-a", "A");
    ASSERT_EQ(on_b.call("collab.set_reception", R"({"session_id":"s-b","paused":true})")["result"], Value::object());
    ASSERT_EQ(on_a.call("collab.set_reception", R"({"session_id":"s-a","paused":true})")["result"], Value::object());
  }

  std::vector<std::string> ids;
  std::mutex ids_mutex;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Peer on_a(connect_unix(a_dir.path() / "qz.sock"));
    // Each message gets its own request id (r-0, r-1, ...), so none is taken for a repeat of an
    // earlier one.
    for (int n = 0; !stop; ++n) {
      auto sent = on_a.call("collab.send", R"({"session_id":"s-a","to":"m-b/s-b","text":"m)" + std::to_string(n) +
                                               R"(","request_id":"r-)" + std::to_string(n) + "\"}");
      // A stays up throughout, so an answer without a result is a real failure here, unlike in the
      // thread that talks to B.
      if (!sent.contains("result")) {
        ADD_FAILURE() << sent.dump();
        return;
      }
      // The lock covers only the append, not the call before it.
      std::lock_guard l(ids_mutex);
      ids.push_back(sent["result"]["message_id"]);
    }
  });
  // B's chat sends to A's the other way, on fresh connections as B comes and goes: A then has delivery
  // updates to push to B.
  std::atomic<int> back_sent{0};
  // `n` moves on only after a result. If B dies while rb-7 is unanswered, the next connection
  // sends rb-7 again under the same request id.
  std::thread back([&] {
    for (int n = 0; !stop && n < 60;) {
      int fd = connect_unix(b_dir.path() / "qz.sock");
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      Peer on_b(fd);
      while (!stop && n < 60) {
        auto sent = on_b.call("collab.send", R"({"session_id":"s-b","to":"m-a/s-a","text":"b)" + std::to_string(n) +
                                                 R"(","request_id":"rb-)" + std::to_string(n) + "\"}");
        // No result is expected when B was killed under this connection: leave the inner loop,
        // drop the client and connect afresh.
        if (!sent.contains("result")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
        }
        ++n;
        ++back_sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  // Seeded from gtest, so the same seed gives the same sequence of pauses; how the threads
  // interleave with them still varies.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  for (int kill = 0; kill < 12; ++kill) {
    // 0 to 1499 ms of uptime before the kill, then 0 to 499 ms of downtime, so that kills land at
    // different points of the traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    b->signal(SIGKILL);
    // The killed process is waited for before its successor starts, so two daemons never run on
    // B's data dir at once.
    b->wait();
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    b.emplace(b_dir.path(), relay.serve_args(b_dir.path()), std::nullopt, env);
    ASSERT_TRUE(b->wait_listening()) << b->err();
    // The first restart waits for 2 registrations, the twelfth for 13.
    ASSERT_TRUE(relay.registered(b_dir.path(), ++b_starts)) << b->err();
  }
  // Both senders are joined before `ids` is copied, so the list checked below is complete.
  stop = true;
  sender.join();
  back.join();
  // Without a single message from B, the traffic in the other direction would not have been
  // exercised at all.
  EXPECT_GT(back_sent.load(), 0);
  std::vector<std::string> all;
  {
    std::lock_guard l(ids_mutex);
    all = ids;
  }
  ASSERT_FALSE(all.empty());
  // B stays up: the worker's passes hand everything over within a few of them.
  std::vector<std::string> left;
  // At most 300 looks, 100 ms apart: about 30 s before the rows still left count as stuck.
  for (int i = 0; i < 300; ++i) {
    left = offline(a_dir.path(), all);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // gtest evaluates the streamed message only on failure, so `left.front()` is reached only when
  // `left` has an element.
  EXPECT_TRUE(left.empty()) << left.size() << " of " << all.size() << " still offline, the first " << left.front()
                            << "\n"
                            << a.err();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(), 0);
}

}  // namespace
}  // namespace qz::collab::peers::testing
