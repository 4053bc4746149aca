// A `qz serve` short of file descriptors: many chats loaded at start-up cost none while they are quiet, and
// running out of descriptors while serving fails what needed one (a connection waits, a request is answered
// with the error) and never the daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/descriptor_limit.hpp"
#include "common/temp_dir.hpp"
#include "daemon/engine/boot/open_turn.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"
#include "daemon/wire/frames.hpp"
#include "protocol/events.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pe = protocol::events;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::TempDir;

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string chat_id(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "s-00000000-0000-4000-8000-%012d", i);
  return id;
}

std::string last_line(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// `count` stored chats, each in the middle of a turn, as a daemon stopped mid-turn leaves them.
void seed_cut_short_chats(const fs::path& data, const fs::path& project, int count) {
  fs::create_directories(project);
  std::vector<protocol::session::SessionMeta> rows;
  const std::string started = pe::Event{1, 1000, pe::TurnStarted{"t1"}}.to_json() + "\n";
  for (int i = 0; i < count; ++i) {
    protocol::session::SessionMeta m = testing::stored_chat_row(chat_id(i), project);
    m.last_seq = 1;
    rows.push_back(std::move(m));
    const fs::path dir = data / "sessions" / chat_id(i);
    fs::create_directories(dir);
    std::ofstream(dir / "events.jsonl", std::ios::binary) << started;
    std::ofstream(dir / "raw.jsonl", std::ios::binary);
  }
  auto db = core::db::Db::open(data / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(core::db::SessionStore(*db).upsert_sessions(rows).ok());
}

TEST(ServeDescriptors, AThousandCutShortChatsStartUnderALimitOf256AndHoldFewDescriptors) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  constexpr int kChats = 1000;
  seed_cut_short_chats(data, tmp / "proj", kChats);
  // The limit set hard as well, so that the daemon's start cannot raise it.
  ServeProcess daemon(
      {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", QZ_EXECUTABLE, "serve", "--data-dir", data.string()},
      data / "qz.sock");
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const int fd = connect_unix(daemon.socket());
  ASSERT_GE(fd, 0);
  const std::string hello = exchange_line(fd, R"({"id":1,"method":"hello"})");
  EXPECT_NE(hello.find(R"("result")"), std::string::npos) << hello << "\n" << daemon.err();
  // A loaded chat holds its log's files only while it is written: far fewer than one per chat.
  EXPECT_LT(open_fds(daemon.pid()), 150u);
  EXPECT_TRUE(alive(daemon.pid()));
  ::close(fd);

  const pe::EventPayload ended = pe::TurnFailed{"t1", engine::boot::kDaemonStopped, std::nullopt};
  int ended_right = 0;
  for (int i = 0; i < kChats; ++i) {
    auto events = pe::Event::parse_line(last_line(data / "sessions" / chat_id(i) / "events.jsonl"));
    if (events.ok() && !events->empty() && events->back().payload == ended) ++ended_right;
  }
  EXPECT_EQ(ended_right, kChats);
  EXPECT_EQ(daemon.err().find("Too many open files"), std::string::npos) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(ServeDescriptors, RunningOutOfDescriptorsFailsWhatNeededOneAndTheDaemonServesOnOnceTheyAreFree) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(tmp / "listed");
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const std::string hello = R"({"id":1,"method":"hello"})";
  const int keeper = connect_unix(daemon.socket());
  ASSERT_GE(keeper, 0);
  ASSERT_NE(exchange_line(keeper, hello).find(R"("result")"), std::string::npos);

  // Room for one descriptor more: the next connection takes it. The daemon's own start-up work (the login
  // PATH probe's pipe) may still hold a descriptor it frees a moment later, leaving room under the limit
  // again: then the listing finds it, and the room is filled once more.
  const std::string list =
      R"({"id":2,"method":"fs.list","params":{"path":)" + wire::json_string((tmp / "listed").string()) + "}}";
  std::vector<int> taking;
  std::string listed;
  for (int attempt = 0; attempt < 20 && listed.find(R"("error")") == std::string::npos; ++attempt) {
    ASSERT_TRUE(testing::allow_more_fds_of(daemon.pid(), 1));
    taking.push_back(connect_unix(daemon.socket()));
    ASSERT_GE(taking.back(), 0);
    EXPECT_NE(exchange_line(taking.back(), hello).find(R"("result")"), std::string::npos) << daemon.err();
    // A request that needs a descriptor is answered with the failure.
    listed = exchange_line(keeper, list);
  }
  EXPECT_NE(listed.find(R"("error")"), std::string::npos) << listed;
  const int last = taking.back();
  taking.pop_back();
  // A client connecting now waits: the daemon cannot take its connection yet.
  const int waiting = connect_unix(daemon.socket());
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(alive(daemon.pid()));

  // One descriptor free again: the waiting client is served.
  ::close(last);
  EXPECT_NE(exchange_line(waiting, hello).find(R"("result")"), std::string::npos) << daemon.err();
  ASSERT_TRUE(testing::lift_fd_limit_of(daemon.pid()));
  const int later = connect_unix(daemon.socket());
  ASSERT_GE(later, 0);
  EXPECT_NE(exchange_line(later, hello).find(R"("result")"), std::string::npos);
  EXPECT_NE(exchange_line(keeper, R"({"id":3,"method":"fs.list","params":{"path":)" +
                                      wire::json_string((tmp / "listed").string()) + "}}")
                .find(R"("result")"),
            std::string::npos);
  for (int c : {keeper, waiting, later}) ::close(c);
  for (int c : taking) ::close(c);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
