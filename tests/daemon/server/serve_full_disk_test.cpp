// A running `qz serve` whose disk fills up under a stored chat: a change whose event cannot be logged is
// answered as a failure and shown to no one, so a client resuming after a restart misses nothing and sees
// no seq twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "common/file_size_limit.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::Peer;
using testing::ServeProcess;
using testing::TempDir;

constexpr const char* kChatId = "s-7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

bool is_event(const json::Value& n) { return n["method"] == "event"; }

// While it lives, daemons started by the test ignore SIGXFSZ (a disposition they inherit): a write past
// their file-size limit fails as a write to a full disk does, instead of ending them.
struct DaemonsIgnoreFileSizeSignal {
  DaemonsIgnoreFileSizeSignal() : was(::signal(SIGXFSZ, SIG_IGN)) {}
  ~DaemonsIgnoreFileSizeSignal() { ::signal(SIGXFSZ, was); }
  sighandler_t was;
};

TEST(ServeFullDisk, RefusedTitlesAreAnsweredAsFailuresAndNoSeqIsSeenTwice) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  testing::seed_stored_chat(data, kChatId, tmp / "proj");
  const fs::path events = data / "sessions" / kChatId / "events.jsonl";
  const std::string chat = std::string(R"({"session_id":")") + kChatId + "\"";
  auto title = [&](const std::string& t) { return chat + R"(,"title":")" + t + "\"}"; };
  {
    DaemonsIgnoreFileSizeSignal ignoring;
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    Peer watcher(connect_unix(data / "qz.sock"));
    auto attached = watcher.call("session.attach", chat + R"(,"subscription_id":"w","since_seq":0})");
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    watcher.notes_until([](const json::Value& n) { return n["method"] == "replay"; });
    ASSERT_TRUE(c.call("session.set_title", title("before")).contains("result"));
    auto first = watcher.notes_until(is_event);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back()["params"]["event"]["seq"], 1) << first.back().dump();

    // The disk is full: nothing more fits in the chat's log, nor anywhere else.
    ASSERT_TRUE(testing::limit_file_size_of(daemon.pid(), fs::file_size(events)));
    for (const char* t : {"one", "two", "three", "four"}) {
      auto refused = c.call("session.set_title", title(t));
      ASSERT_TRUE(refused.contains("error")) << t << ": " << refused.dump();
      EXPECT_NE(refused["error"]["message"].get<std::string>().find("saving the title"), std::string::npos)
          << refused.dump();
    }
    auto got = c.call("session.get", chat + "}");
    EXPECT_NE(got.dump().find(R"("title":"before")"), std::string::npos) << got.dump();

    // Room again: the next change takes the next seq, and the watcher saw none of the refused ones.
    ASSERT_TRUE(testing::limit_file_size_of(daemon.pid(), RLIM_INFINITY));
    ASSERT_TRUE(c.call("session.set_title", title("after")).contains("result"));
    auto next = watcher.notes_until(is_event);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back()["params"]["event"]["seq"], 2) << next.back().dump();
    EXPECT_EQ(next.back()["params"]["event"]["payload"]["title"], "after") << next.back().dump();
    daemon.signal(SIGKILL);
    daemon.wait();
  }

  // A client that saw seq 2 resumes after a restart and gets exactly what came after it.
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(c.call("session.set_title", title("again")).contains("result"));
  auto page = c.call("session.events", chat + R"(,"after_seq":2})");
  ASSERT_TRUE(page.contains("result")) << page.dump();
  const auto& after = page["result"]["events"];
  ASSERT_EQ(after.size(), 1u) << page.dump();
  EXPECT_EQ(after[0]["seq"], 3) << page.dump();
  EXPECT_EQ(after[0]["payload"]["title"], "again") << page.dump();
  auto all = c.call("session.events", chat + R"(,"after_seq":0})");
  EXPECT_EQ(all["result"]["events"].size(), 3u) << all.dump();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
