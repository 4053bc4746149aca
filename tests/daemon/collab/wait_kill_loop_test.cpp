// A daemon killed with SIGKILL at random moments, over and over, while a sender stores messages for an
// outside participant and the participant takes them with `collab.wait`, carrying each answer's cursor to
// its next wait as `qz mcp` does. Across all the restarts no message is lost and none reaches the
// participant twice, checked against the sender's own record of what it stored.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"

namespace qz::collab {
namespace {

namespace cs = core::db::collab_store;
using json::Value;

constexpr int kKills = 200;

// The participant's side: one wait after another on fresh connections, until its daemon goes away.
struct Reader {
  std::string cursor;
  std::vector<std::string> received;
  std::set<std::string> seen;
  std::vector<std::string> twice;

  // One wait; false once the daemon no longer answers.
  bool wait_once(const std::filesystem::path& socket, const std::string& token, int timeout_ms) {
    int fd = qz::testing::connect_unix(socket);
    if (fd < 0) return false;
    Value params = {{"token", token}, {"timeout_ms", timeout_ms}};
    if (!cursor.empty()) params["cursor"] = cursor;
    const Value request = {{"id", 1}, {"method", "collab.wait"}, {"params", params}};
    const auto line = qz::testing::exchange_line(fd, request.dump());
    ::close(fd);
    if (line.empty()) return false;
    auto answer = Value::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.contains("result")) {
      ADD_FAILURE() << line;
      return false;
    }
    for (const auto& e : answer.at("result").at("events")) {
      if (e.at("kind") != "message") continue;
      const auto id = e.at("message").at("message_id").get<std::string>();
      if (!seen.insert(id).second) twice.push_back(id);
      received.push_back(id);
    }
    cursor = answer.at("result").at("cursor").get<std::string>();
    return true;
  }
};

std::string read_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

cs::NewMessage numbered_message(int n) {
  cs::NewMessage m;
  m.id = "msg-" + std::to_string(n);
  m.sender_key = "s-sender";
  m.sender_ref = {"m-1/s-sender", "claude", "the sender", "laptop"};
  m.sender_session = "s-sender";
  m.recipient_ref = {"m-1/ext-reader", "reader", "reader", "laptop"};
  m.recipient_session = "ext-reader";
  m.text = "message " + std::to_string(n);
  m.request_id = "req-" + std::to_string(n);
  m.payload_hash = "h";
  m.waiting = protocol::collab::DeliveryWait::pull;
  return m;
}

TEST(WaitKillLoop, NoMessageIsLostOrTakenTwiceAcrossKilledDaemons) {
  qz::testing::TempDir data;
  qz::testing::TempDir files;
  const auto socket = data.path() / "qz.sock";
  const auto token_file = files.path() / "token";
  auto daemon_args = [&] {
    return std::vector<std::string>{QZ_SERVE_ATTACHED, data.path().string(), token_file.string(), "reader"};
  };
  std::mt19937 random(20261216);
  Reader reader;
  std::vector<std::string> stored;  // the sender's record
  std::shared_ptr<core::db::Db> db;
  int next = 0;

  for (int round = 0; round <= kKills; ++round) {
    std::filesystem::remove(token_file);
    qz::testing::ServeProcess daemon(daemon_args(), socket);
    ASSERT_TRUE(daemon.wait_listening()) << "round " << round << ": " << daemon.err();
    const auto token = read_token(token_file);
    ASSERT_FALSE(token.empty());
    if (!db) {
      auto opened = core::db::Db::open(data.path() / "qz.sqlite3");
      ASSERT_TRUE(opened.ok());
      db = *opened;
    }
    const bool last = round == kKills;
    std::atomic<bool> stop{false};
    std::thread waiting([&, limits = std::mt19937(round)]() mutable {
      while (!stop && reader.wait_once(socket, token, last ? 0 : int(limits() % 40))) {
        if (last) break;
      }
    });
    if (!last) {
      // A few messages stored while the waits run; then the kill, at a random moment of them.
      const int count = 1 + int(random() % 4);
      for (int i = 0; i < count; ++i) {
        auto m = numbered_message(++next);
        auto inserted = core::db::MessageStore(db).insert_message(m, 100);
        ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
        if (!std::holds_alternative<cs::Full>(*inserted)) stored.push_back(m.id);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      daemon.signal(SIGKILL);
      EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
    }
    stop = true;
    waiting.join();
    if (last) {
      // The last daemon lives: waits go on until every stored message came, then its cursor is presented.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (reader.seen.size() < stored.size() && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(reader.wait_once(socket, token, 2000));
      ASSERT_TRUE(reader.wait_once(socket, token, 0));
    }
  }

  EXPECT_TRUE(reader.twice.empty()) << reader.twice.size() << " taken twice, the first " << reader.twice.front();
  EXPECT_EQ(reader.seen, std::set<std::string>(stored.begin(), stored.end()));
  EXPECT_EQ(reader.received.size(), stored.size());
  // Every message is delivered through a wait and acknowledged.
  for (const auto& id : stored) {
    auto row = core::db::MessageStore(db).get_message(id);
    ASSERT_TRUE(row.ok() && *row) << id;
    EXPECT_EQ((*row)->state, cs::DeliveryState::delivered) << id;
    EXPECT_EQ((*row)->consumed_via, std::optional<std::string>("wait")) << id;
    EXPECT_TRUE((*row)->wait_acked) << id;
  }
}

}  // namespace
}  // namespace qz::collab
