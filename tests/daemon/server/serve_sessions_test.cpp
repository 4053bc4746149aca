// A stored chat driven through a running `qz serve`'s socket: its settings survive a restart, and a delete
// takes its row and folder with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/server/frame_request.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"
#include "core/db/sessions.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::TempDir;

// Seeds a chat on disk, starts a daemon on that data folder, and sends one JSON request line at a
// time over its Unix socket, comparing the reply text. The fixture has to exist before the daemon
// starts, because the chat is put straight into the data folder and not made by a request. The
// first test also opens the database itself, while no daemon runs, to see what was really saved.
// The second sends each request small and then large on one connection and expects matching
// replies.
constexpr const char* kId = "s-2f0c3a9e-5d7b-4c1e-9a4f-0b6d8e2c7a15";

// An empty result means either no such row or a failed read. A failed read also records a test
// failure, so the check after the delete cannot pass because the database did not open.
std::optional<protocol::session::SessionMeta> stored(const fs::path& data) {
  auto db = core::db::Db::open(data / "qz.sqlite3");
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return std::nullopt;
  auto row = core::db::SessionStore(*db).get_session(kId);
  EXPECT_TRUE(row.ok());
  return row.ok() ? *row : std::nullopt;
}

// Joins text without escaping, so `params` must already be complete JSON.
std::string request(int id, const std::string& method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// A data folder holding the stored chat, and the start of params that name it.
struct StoredChatDir {
  // Members initialise in declaration order: `data` is built from `tmp`, so `tmp` has to stay
  // first.
  TempDir tmp;
  fs::path data = tmp / "data";
  // Left without its closing brace so that callers can append members; with nothing to add, they
  // append just "}".
  std::string chat = std::string(R"({"session_id":")") + kId + "\"";
  StoredChatDir() {
    fs::create_directories(data);
    testing::seed_stored_chat(data, kId, tmp / "proj");
  }
};

TEST(ServeSessions, SettingsPersistAcrossARestartAndDeleteRemovesTheChat) {
  StoredChatDir dir;
  const fs::path& data = dir.data;
  const std::string& chat = dir.chat;
  // The tail of a successful reply, joined to an opening such as {"id":1 that carries the
  // request's id.
  const std::string ok = R"(,"result":{}})";
  {
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    // The spaces around the title are deliberate: the row read back below must hold "Parser"
    // without them.
    EXPECT_EQ(exchange_line(fd, request(1, "session.set_title", chat + R"(,"title":"  Parser  "})")),
              R"({"id":1)" + ok);
    EXPECT_EQ(exchange_line(fd, request(2, "session.set_approval_mode", chat + R"(,"mode":"ask"})")),
              R"({"id":2)" + ok);
    EXPECT_EQ(exchange_line(fd, request(3, "session.set_pinned", chat + R"(,"pinned":true})")), R"({"id":3)" + ok);
    // No harness is started for a model change.
    const std::string refused = exchange_line(fd, request(4, "session.set_model", chat + R"(,"model":"m"})"));
    EXPECT_TRUE(refused.starts_with(std::string(R"({"id":4,"error":{"code":-32002,"message":"session )") + kId +
                                    " has no live process"))
        << refused;
    ::close(fd);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  // Read after the first daemon has exited, so the values come from disk and not from its memory.
  auto row = stored(data);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Parser");
  EXPECT_EQ(row->approval_mode, "ask");
  EXPECT_TRUE(row->pinned_at);

  {
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange_line(fd, request(5, "session.delete", chat + "}")), R"({"id":5)" + ok);
    // Checked as soon as the reply arrives, so the folder must be gone before the delete is
    // answered.
    EXPECT_FALSE(fs::exists(data / "sessions" / kId));
    // A deleted chat gets -32001, unlike the -32002 that the stored chat without a process got
    // above.
    EXPECT_EQ(exchange_line(fd, request(6, "session.set_title", chat + R"(,"title":"x"})")),
              std::string(R"({"id":6,"error":{"code":-32001,"message":"unknown session )") + kId + "\"}}");
    ::close(fd);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  EXPECT_FALSE(stored(data));
}

// Frames of a megabyte and more are read another way (their params built only as far as the record reads
// them); they are answered as the same frames are when small.
TEST(ServeSessions, LargeFramesOfAMethodThatReadsARecordAreAnsweredAsSmallOnes) {
  StoredChatDir dir;
  const fs::path& data = dir.data;
  const std::string& chat = dir.chat;
  const std::size_t large = server::kLargeFrame + 4096;
  // `head`, then `fill` until the frame is at least `size` bytes, then `tail`.
  auto frame_of = [](std::size_t size, std::string head, const std::string& fill, const std::string& tail) {
    while (head.size() + tail.size() < size) head += fill;
    return head + tail;
  };
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  int fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::string head, fill, tail;
  };
  const std::vector<Case> cases = {
      {"blank padding", R"({"id":1,"method":"session.set_title","params":)" + chat + R"(,"title":"Padded")", " ", "}}"},
      {"a key the record does not declare",
       R"({"id":2,"method":"session.set_title","params":)" + chat + R"(,"junk":[0)", ",0", R"(],"title":"x"}})"},
      {"an array where a text goes", R"({"id":3,"method":"session.set_title","params":)" + chat + R"(,"title":[0)",
       ",0", "]}}"},
      {"elements past the fields",
       R"({"id":4,"method":"session.set_title","params":[")" + std::string(kId) + R"(","t")", ",0", "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One `fill` only. Both sizes carry the same id, so their replies can be compared whole.
    const std::string small = c.head + c.fill + c.tail;
    const std::string big = frame_of(large, c.head, c.fill, c.tail);
    ASSERT_GE(big.size(), server::kLargeFrame);
    std::string expected = exchange_line(fd, small);
    ASSERT_FALSE(expected.empty());
    // The array form names its length in its refusal.
    if (const std::string n = std::to_string((small.size() - c.head.size() - c.tail.size()) / 2 + 2);
        expected.find("invalid length " + n) != std::string::npos) {
      expected.replace(expected.find("invalid length " + n), n.size() + 15,
                       "invalid length " + std::to_string((big.size() - c.head.size() - c.tail.size()) / 2 + 2));
    }
    EXPECT_EQ(exchange_line(fd, big), expected);
  }
  // Only the first case may change the title. Finding "Padded" here, after the later cases ran,
  // shows that neither size of those frames was applied, including the one whose title is "x".
  const std::string got = exchange_line(fd, R"({"id":5,"method":"session.get","params":)" + chat + "}}");
  EXPECT_NE(got.find(R"("title":"Padded")"), std::string::npos) << got;
  ::close(fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
