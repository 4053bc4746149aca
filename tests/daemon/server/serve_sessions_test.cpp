// A stored chat driven through a running `qz serve`'s socket: its settings survive a restart, and a delete
// takes its row and folder with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::TempDir;

constexpr const char* kId = "s-2f0c3a9e-5d7b-4c1e-9a4f-0b6d8e2c7a15";

std::optional<protocol::session::SessionMeta> stored(const fs::path& data) {
  auto db = core::db::Db::open(data / "qz.sqlite3");
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return std::nullopt;
  auto row = (*db)->get_session(kId);
  EXPECT_TRUE(row.ok());
  return row.ok() ? *row : std::nullopt;
}

std::string request(int id, const std::string& method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

TEST(ServeSessions, SettingsPersistAcrossARestartAndDeleteRemovesTheChat) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  testing::seed_stored_chat(data, kId, tmp / "proj");
  const std::string chat = std::string(R"({"session_id":")") + kId + "\"";
  const std::string ok = R"(,"result":{}})";
  {
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange_line(fd, request(1, "session.set_title", chat + R"(,"title":"  Parser  "})")), R"({"id":1)" + ok);
    EXPECT_EQ(exchange_line(fd, request(2, "session.set_approval_mode", chat + R"(,"mode":"ask"})")), R"({"id":2)" + ok);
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
    EXPECT_FALSE(fs::exists(data / "sessions" / kId));
    EXPECT_EQ(exchange_line(fd, request(6, "session.set_title", chat + R"(,"title":"x"})")),
              std::string(R"({"id":6,"error":{"code":-32001,"message":"unknown session )") + kId + "\"}}");
    ::close(fd);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  EXPECT_FALSE(stored(data));
}

}  // namespace
}  // namespace qz
