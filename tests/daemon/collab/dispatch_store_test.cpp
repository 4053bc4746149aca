// The dispatch store: request-id records (claim and conflict), pruning at 30 days, the authority map, the
// launches per authority in a rolling hour, and request locks.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "daemon/collab/dispatch_store.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

#include "daemon/collab/test_files.hpp"

namespace {

using qz::collab::CollabError;
using qz::collab::dispatch::Record;
using qz::collab::dispatch::Store;

using namespace qz::collab_test;
constexpr std::uint64_t kDay = 24 * kHour;

struct DispatchStoreTest : ::testing::Test {
  qz::testing::TempDir dir;
  qz::rt::Runtime runtime;
  // Starts at day 100 so that a test can subtract 30 days from it without the unsigned value
  // wrapping below zero.
  std::atomic<std::uint64_t> now{100 * kDay};
  // Reads `now` at every call, so a test moves time by assigning `now` while the store stays open.
  // It captures the fixture, which outlives the stores because they are locals of the test bodies.
  qz::collab::WallClock clock = [this] { return now.load(); };

  // Runs the store's awaitable to its end on the runtime. An empty result means success, which is
  // why callers write ASSERT_FALSE(put(...)). Either half may be left out: a record under its key,
  // or a pair of chat and authority.
  std::optional<CollabError> put(Store& s, std::optional<std::string> key, std::optional<Record> rec,
                                 std::optional<std::pair<std::string, std::string>> pair) {
    return qz::rt::block_on(runtime, s.put(std::move(key), std::move(rec), std::move(pair)));
  }
};

TEST_F(DispatchStoreTest, RequestRecordsAnswerRepeatsAndRefuseConflicts) {
  Store store(dir.path(), clock);
  const std::string key = "m-1/s-1\nreq-1";  // a line feed inside the key
  // claim answers with a variant: index 0 holds an optional record, index 1 a conflict. An empty
  // optional at index 0 means the key has not been used.
  EXPECT_FALSE(std::get<0>(store.claim(key, "req-1", "fp")));
  ASSERT_FALSE(put(store, key, Record{"fp", "s-2", std::nullopt, now}, std::pair{"s-2", "m-1/s-1"}));
  // In the raw string the backslash and the n are two characters, so this looks for the JSON
  // escape in the file and not for a real line feed.
  EXPECT_NE(qz::sys::read_file(dir / "collab_dispatches.json")->find(R"("m-1/s-1\nreq-1")"), std::string::npos);

  struct Case {
    const char* name;
    std::string fingerprint;
    bool conflict;
  };
  // Both claims use the stored key and differ only in the fingerprint: "fp" gets back the record
  // of s-2, "fp2" is a conflict.
  for (const Case& c : {Case{"same arguments", "fp", false}, Case{"other arguments", "fp2", true}}) {
    auto r = store.claim(key, "req-1", c.fingerprint);
    if (c.conflict) {
      ASSERT_EQ(r.index(), 1u) << c.name;
      EXPECT_EQ(std::get<1>(r).kind, CollabError::Kind::RequestConflict);
      EXPECT_EQ(std::get<1>(r).message,
                "request id `req-1` was already used for a different dispatch; use a new id for new work");
    } else {
      ASSERT_EQ(r.index(), 0u) << c.name;
      ASSERT_TRUE(std::get<0>(r));
      EXPECT_EQ(std::get<0>(r)->session_id, "s-2");
    }
  }
  EXPECT_EQ(store.authority_of("s-2"), "m-1/s-1");

  // Everything reads back after a restart, the escaped key included.
  Store again(dir.path(), clock);
  // The second store shares nothing with the first but the folder, so this record can only have
  // come from the file.
  auto back = again.claim(key, "req-1", "fp");
  ASSERT_EQ(back.index(), 0u);
  EXPECT_TRUE(std::get<0>(back));
  EXPECT_EQ(again.authority_of("s-2"), "m-1/s-1");
}

TEST_F(DispatchStoreTest, RecordsExpireAtThirtyDaysOnTheNextPut) {
  Store store(dir.path(), clock);
  const std::uint64_t t = now;
  // With the clock at day 100, "old" dates from day 70 and is exactly 30 days old, which already
  // expires it; "young" is one unit short of that and stays. "future" lies ahead of the clock: an
  // unsigned now minus created would wrap to a huge age, yet the record must survive.
  ASSERT_FALSE(put(store, "old", Record{"a", "s-1", std::nullopt, t - 30 * kDay}, std::nullopt));
  ASSERT_FALSE(put(store, "young", Record{"b", "s-2", std::nullopt, t - 30 * kDay + 1}, std::nullopt));
  ASSERT_FALSE(put(store, "future", Record{"c", "s-3", std::nullopt, t + kDay}, std::nullopt));
  ASSERT_FALSE(put(store, std::nullopt, std::nullopt, std::pair{"s-9", "m/root"}));
  EXPECT_FALSE(std::get<0>(store.claim("old", "r", "a")));
  EXPECT_TRUE(std::get<0>(store.claim("young", "r", "b")));
  EXPECT_TRUE(std::get<0>(store.claim("future", "r", "c")));
}

TEST_F(DispatchStoreTest, FilesThatDoNotReadStartEmpty) {
  qz::testing::LogCapture logs;
  // Valid JSON without an authority map is no error: it loads as empty and logs nothing, unlike
  // the plain text further down.
  ASSERT_TRUE(qz::sys::write_private(dir / "collab_dispatches.json", R"({"requests":{}})").ok());
  Store no_authority(dir.path(), clock);
  EXPECT_FALSE(no_authority.authority_of("s"));
  EXPECT_TRUE(logs.lines.empty());
  ASSERT_TRUE(qz::sys::write_private(dir / "collab_dispatches.json", "plain text").ok());
  Store plain(dir.path(), clock);
  EXPECT_EQ(logs.count("collab_dispatches.json is unreadable; starting with no dispatch records"), 1u);
}

TEST_F(DispatchStoreTest, AFailedWriteKeepsTheRecordInMemory) {
  // The parent folder does not exist, so writing the file fails while the store itself still
  // opens.
  Store store(dir.path() / "missing" / "dir", clock);
  auto failed = put(store, "k", Record{"fp", "s-1", std::nullopt, now}, std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, CollabError::Kind::Internal);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(failed->message.rfind("recording the dispatch failed: writing ", 0), 0u) << failed->message;
  EXPECT_TRUE(std::get<0>(store.claim("k", "r", "fp")));
}

TEST_F(DispatchStoreTest, LaunchesPerAuthorityInARollingHour) {
  Store store(dir.path(), clock);
  const std::uint64_t start = now;
  for (int i = 0; i < 30; ++i) {
    // Launches are spaced one unit apart, from start to start + 29, so they later leave the hour
    // one at a time.
    now = start + static_cast<std::uint64_t>(i);
    ASSERT_FALSE(store.count_launch("m/a")) << i;
  }
  auto refused = store.count_launch("m/a");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, CollabError::Kind::LimitReached);
  EXPECT_EQ(refused->message,
            "30 chats were launched under this chat's authority in the last hour; retry later or use an existing chat");
  EXPECT_FALSE(store.count_launch("m/b"));  // authorities are counted apart

  // At start + kHour the launch made at start drops out, 29 remain and one more is accepted; that
  // makes 30 again, so the next call at the same time is refused. The step also shows that refused
  // launches are not counted, or the two earlier refusals would still fill the hour.
  struct Step {
    std::uint64_t at;
    bool accepted;
  };
  // The first launch is exactly an hour old at start + kHour: it no longer counts, the second still does.
  for (const Step& s : {Step{start + kHour - 1, false}, Step{start + kHour, true}, Step{start + kHour, false}}) {
    now = s.at;
    EXPECT_EQ(!store.count_launch("m/a"), s.accepted) << s.at - start;
  }
}

TEST_F(DispatchStoreTest, RequestLocksAreSharedPerKeyAndDroppedWhenUnused) {
  Store store(dir.path(), clock);
  auto a = store.request_lock("k");
  auto b = store.request_lock("k");
  EXPECT_EQ(a, b);
  // `a` is still held here, so its address cannot be reused and the comparison really tells two
  // locks apart.
  EXPECT_NE(a, store.request_lock("other"));
  // Watches the lock without keeping it alive: after both resets only the store itself could still
  // hold it.
  std::weak_ptr<qz::rt::Mutex> gone = a;
  a.reset();
  b.reset();
  (void)store.request_lock("third");  // sweeps the locks nobody holds
  EXPECT_TRUE(gone.expired());
}

}  // namespace
