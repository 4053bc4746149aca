#pragma once
// A real `qz serve` for the collaboration methods: a data dir seeded with chats (rows and event logs) and a
// machine id before start, the links to other such daemons over the P2P transport (one test relay for the
// program), and a client that sends one request and reads its answer as JSON.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/collab/event_logs.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/collab/test_files.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "core/db/sessions.hpp"

namespace qz::rpc::collab::testing {

namespace pe = protocol::events;
using json::Value;

struct SeededChat {
  std::string id;
  std::string title;
  std::uint64_t active_at = 1;  // created_at_ms
  std::optional<protocol::session::ParentRef> parent;
  bool archived = false;
  std::vector<pe::EventPayload> events;
};

class ReadingDaemon {
 public:
  ReadingDaemon(std::string machine, std::vector<SeededChat> chats) : machine_(std::move(machine)) {
    std::filesystem::create_directories(data());
    collab_test::write(data() / "machine.id", machine_ + "\n");
    auto db = core::db::Db::open(data() / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    for (auto& c : chats) {
      protocol::session::SessionMeta m;
      m.id = c.id;
      m.host_id = "local";
      m.workspace_path = (dir_ / ("proj-" + c.id)).string();
      std::filesystem::create_directories(m.workspace_path);
      m.harness = protocol::ids::Harness::claude_code;
      m.title = c.title;
      m.created_at_ms = c.active_at;
      m.parent = c.parent;
      m.archived = c.archived;
      EXPECT_TRUE(core::db::SessionStore(*db).upsert_session(m).ok());
      // Every event at the chat's activity time, so start-up finds the activity the test chose.
      const auto folder = data() / "sessions" / c.id;
      std::filesystem::create_directories(folder);
      std::string lines;
      std::uint64_t seq = 0;
      for (const auto& e : c.events) lines += pe::Event{++seq, c.active_at, e}.to_json() + "\n";
      collab_test::write(folder / "events.jsonl", lines);
      EXPECT_TRUE(core::eventlog::EventLog::open_inner(folder).ok());
    }
    // Reach by the dispatch tree and grants alone, as the user can set it.
    settings(
        R"({"enabled":true,"max_children":8,"default_workspace":"shared","external":"ask","global_access":false})");
  }

  // The relay every daemon of this test program listens through, started at first use.
  static ::qz::collab_test::P2pRelay& relay() {
    static ::qz::collab_test::P2pRelay shared;
    return shared;
  }
  std::filesystem::path data() const { return dir_ / "data"; }
  const std::string& machine() const { return machine_; }

  // Links this daemon to `other`, presenting `token`, which `other` minted for this one.
  void link_to(const ReadingDaemon& other, const std::string& name, const std::string& token) {
    links_.push_back(R"({"machine":")" + other.machine() + R"(","machine_name":")" + name + R"(","pairing":")" +
                     pairing(other) + R"(","token":")" + token + "\"}");
    collab_test::write(data() / "collab_links.json", "[" + joined(links_) + "]");
  }
  // Admits `machine` with `token`.
  void admit(const std::string& machine, const std::string& name, const std::string& token) {
    tokens_.push_back(R"({"machine":")" + machine + R"(","machine_name":")" + name + R"(","token":")" + token + "\"}");
    collab_test::write(data() / "collab_tokens.json", "[" + joined(tokens_) + "]");
  }
  void settings(const std::string& json) { collab_test::write(data() / "collab.json", json); }

  // Listens on the P2P transport through the relay its links name.
  void start(std::vector<std::string> env = {}) {
    env.push_back(relay().ca_env());
    const std::string id = ::qz::collab_test::machine_key(data()).endpoint_id();
    const std::size_t before = relay().registrations(id);
    process_.emplace(data(), relay().serve_args(data()), std::nullopt, std::move(env));
    ASSERT_TRUE(process_->wait_listening()) << process_->err();
    ASSERT_TRUE(relay().registered(id, before + 1)) << process_->err();
    fd_ = qz::testing::connect_unix(data() / "qz.sock");
    ASSERT_GE(fd_, 0);
  }
  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait(), 0) << process_->err();
  }
  ~ReadingDaemon() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The answer of one request: its `result`, or its `error` object.
  Value call(const std::string& method, const Value& params) {
    Value request{{"id", ++id_}, {"method", method}, {"params", params}};
    const std::string line = qz::testing::exchange_line(fd_, request.dump());
    auto answer = Value::parse(line, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << method << ": " << line;
    if (!answer.is_object()) return nullptr;
    if (answer.contains("error")) return answer["error"];
    return answer["result"];
  }
  std::string logged() const { return process_->out() + process_->err(); }

 private:
  static std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  // A pairing string that reaches the other daemon through the relay; its own token is empty.
  static std::string pairing(const ReadingDaemon& other) {
    return ::qz::collab_test::pairing_of(other.data(), relay().url());
  }

  qz::testing::TempDir dir_;
  std::string machine_;
  std::vector<std::string> links_, tokens_;
  std::optional<qz::testing::ServeProcess> process_;
  int fd_ = -1;
  int id_ = 0;
};

// An error object's code and message together, for comparisons.
inline std::string failure(const Value& answer) {
  if (!answer.is_object() || !answer.contains("code")) return "no error: " + answer.dump();
  return std::to_string(answer["code"].get<std::int64_t>()) + " " + answer["message"].get<std::string>();
}

}  // namespace qz::rpc::collab::testing
