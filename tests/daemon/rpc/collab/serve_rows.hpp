#pragma once
// A real `qz serve` for the collaboration methods: its data dir seeded with a machine id and stored chats
// before it starts, requests sent over its socket one line at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"
#include "core/db/sessions.hpp"

namespace qz::rpc::collab::testing {

class CollabDaemon {
 public:
  // A data dir under `root` whose machine id is `machine`.
  CollabDaemon(const std::filesystem::path& root, std::string machine)
      : data_(root / machine), machine_(std::move(machine)) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "machine.id") << machine_ << "\n";
  }
  ~CollabDaemon() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A stored Claude Code chat the daemon loads at start (archived ones it does not).
  void seed(const std::string& id, const std::string& title, std::optional<protocol::session::ParentRef> parent,
            std::uint64_t created_at_ms, bool archived = false) {
    auto db = core::db::Db::open(data_ / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    protocol::session::SessionMeta m;
    m.id = id;
    m.host_id = "local";
    m.workspace_path = (data_.parent_path() / "proj").string();
    std::filesystem::create_directories(m.workspace_path);
    m.harness = protocol::ids::Harness::claude_code;
    m.title = title;
    m.approval_mode = "auto";
    m.created_at_ms = created_at_ms;
    m.archived = archived;
    m.parent = std::move(parent);
    ASSERT_TRUE(core::db::SessionStore(*db).upsert_session(m).ok());
    ASSERT_TRUE(core::eventlog::EventLog::open_inner(data_ / "sessions" / id).ok());
  }

  void start(std::vector<std::string> env = {}, std::vector<std::string> args = {}) {
    daemon_.emplace(data_, std::move(args), std::nullopt, std::move(env));
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
    fd_ = qz::testing::connect_unix(socket());
    ASSERT_GE(fd_, 0);
  }

  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
  }

  // The reply line to one request; `params` is JSON text.
  std::string line(const std::string& method, const std::string& params) {
    return qz::testing::exchange_line(fd_, R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // The reply's `result`, or its `error` object.
  json::Value call(const std::string& method, const std::string& params) {
    auto reply = json::Value::parse(line(method, params), nullptr, false);
    if (!reply.is_object()) return json::Value();
    if (reply.contains("error")) return reply["error"];
    return reply["result"];
  }

  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path socket() const { return data_ / "qz.sock"; }
  const std::string& machine() const { return machine_; }
  std::string logged() const { return daemon_ ? daemon_->out() + daemon_->err() : std::string(); }

 private:
  std::filesystem::path data_;
  std::string machine_;
  std::optional<qz::testing::ServeProcess> daemon_;
  int fd_ = -1;
};

// The handles of a list of statuses, in order.
inline std::vector<std::string> handles_of(const json::Value& statuses) {
  std::vector<std::string> out;
  if (!statuses.is_array()) return out;
  for (const auto& s : statuses) out.push_back(s.value("handle", ""));
  return out;
}

// The answer is `expected`; a null `expected` stands for any -32602 refusal of the params.
inline void expect_answer(const json::Value& got, const json::Value& expected) {
  if (expected.is_null()) {
    EXPECT_EQ(got.value("code", 0), -32602) << got.dump();
    EXPECT_TRUE(got.value("message", "").starts_with("invalid params: ")) << got.dump();
  } else {
    EXPECT_EQ(got, expected) << got.dump();
  }
}

inline json::Value error_of(std::int64_t code, const std::string& message) {
  return json::Value{{"code", code}, {"message", message}};
}

}  // namespace qz::rpc::collab::testing
