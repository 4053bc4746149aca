#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

// Each event completes an item named after its seq, so a snapshot's items show any gap or reordering.
pe::EventPayload item_for(std::uint64_t seq) {
  return pe::ItemCompleted{"i" + std::to_string(seq), pi::AgentMessage{{pi::TextBlock{"m"}}}};
}

std::shared_ptr<EventLog> log_of(const TempDir& dir, std::uint64_t n) {
  std::string data;
  for (std::uint64_t s = 1; s <= n; ++s) data += line_of(make_event(s, item_for(s)));
  write_file(dir.path() / "events.jsonl", data);
  return EventLog::open_inner(dir.path()).value();
}

void expect_items_1_to(const SessionSnapshot& snap, std::uint64_t n) {
  ASSERT_EQ(snap.items.size(), n);
  for (std::uint64_t s = 1; s <= n; ++s) ASSERT_EQ(snap.items[s - 1].item_id, "i" + std::to_string(s));
  EXPECT_EQ(snap.recovery.event_seq, n);
}

std::optional<SessionSnapshot> run(const EventLog& log, PreparedSnapshot prep,
                                   protocol::session::SessionMeta meta = {}) {
  auto read = SnapshotRead::fold(std::move(prep));
  EXPECT_TRUE(read.ok()) << read.error().to_string();
  if (!read.ok()) return std::nullopt;
  return log.finish_prepared_snapshot(std::move(read).value(), std::move(meta));
}

TEST(EventlogPrepared, RingFromSeqOneGivesNone) {
  TempDir dir;
  auto log = log_of(dir, 1024);
  EXPECT_FALSE(log->prepare_snapshot().has_value());
  auto empty_dir = TempDir();
  EXPECT_FALSE(EventLog::open_inner(empty_dir.path()).value()->prepare_snapshot().has_value());
}

TEST(EventlogPrepared, AppendsBetweenStepsUpToTheRingsCapacity) {
  for (std::uint64_t appended : {0u, 1u, 1024u, 1025u}) {
    SCOPED_TRACE(appended);
    TempDir dir;
    auto log = log_of(dir, 1100);
    auto prep = log->prepare_snapshot();
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(prep->high_water, 1100u);
    EXPECT_EQ(prep->len, log->events_len());
    auto read = SnapshotRead::fold(std::move(*prep));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    for (std::uint64_t s = 1101; s <= 1100 + appended; ++s) EXPECT_TRUE(log->append(item_for(s)).ok());
    auto snap = log->finish_prepared_snapshot(std::move(read).value(), {});
    if (appended > 1024) {
      EXPECT_FALSE(snap.has_value());
    } else {
      ASSERT_TRUE(snap.has_value());
      expect_items_1_to(*snap, 1100 + appended);
    }
  }
}

TEST(EventlogPrepared, ChangedFileOrLogGivesNone) {
  TempDir dir;
  auto log = log_of(dir, 1100);
  const auto path = dir.path() / "events.jsonl";

  // Rewritten with the same size: only the modification time tells.
  {
    auto prep = log->prepare_snapshot().value();
    auto read = SnapshotRead::fold(std::move(prep)).value();
    timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(log->finish_prepared_snapshot(std::move(read), {}).has_value());
  }
  // Truncated below the captured length after the fold.
  {
    auto prep = log->prepare_snapshot().value();
    auto read = SnapshotRead::fold(std::move(prep)).value();
    const std::string data = read_file(path);
    std::filesystem::resize_file(path, data.size() - 10);
    EXPECT_FALSE(log->finish_prepared_snapshot(std::move(read), {}).has_value());
    write_file(path, data);
  }
  // Another instance of the same log.
  {
    auto prep = log->prepare_snapshot().value();
    auto read = SnapshotRead::fold(std::move(prep)).value();
    std::shared_ptr<EventLog> other = EventLog::open_inner(dir.path()).value();
    EXPECT_FALSE(other->finish_prepared_snapshot(std::move(read), {}).has_value());
  }
  // An append that fails between the steps leaves nothing behind but the file's time (its cut-back touched
  // it): the snapshot is declined, or what it holds is the log as it was.
  {
    auto log2 = EventLog::open_inner(dir.path()).value();
    auto prep = log2->prepare_snapshot().value();
    auto read = SnapshotRead::fold(std::move(prep)).value();
    {
      FileSizeLimit limit(log2->events_len());
      EXPECT_FALSE(log2->append(item_for(1101)).ok());
    }
    EXPECT_EQ(log2->failed_appends(), 1u);
    if (auto snap = log2->finish_prepared_snapshot(std::move(read), {})) expect_items_1_to(*snap, 1100);
  }
}

// A modification time the clock cannot hold is absent, and two absent times count as equal.
TEST(EventlogPrepared, UnrepresentableModificationTime) {
  TempDir dir;
  auto log = log_of(dir, 1100);
  const auto path = dir.path() / "events.jsonl";
  timespec times[2] = {{0, UTIME_OMIT}, {15'000'000'000, 0}};  // the year 2445
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (st.st_mtim.tv_sec < 10'000'000'000) GTEST_SKIP() << "this file system clamps far-future times";
  auto prep = log->prepare_snapshot();
  ASSERT_TRUE(prep.has_value());
  EXPECT_FALSE(prep->modified.has_value());
  auto snap = run(*log, std::move(*prep));
  ASSERT_TRUE(snap.has_value());
  expect_items_1_to(*snap, 1100);
}

TEST(EventlogPrepared, PrefixChecks) {
  TempDir dir;
  auto log = log_of(dir, 1100);
  const auto path = dir.path() / "events.jsonl";
  const std::string data = read_file(path);

  // The length captured while a line was still being written: the prefix ends inside a line.
  {
    LogCapture cap;
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << "{\"seq\":1101,\"at_";
    }
    auto prep = log->prepare_snapshot().value();
    auto read = SnapshotRead::fold(std::move(prep));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "captured snapshot prefix changed or requires recovery");
    EXPECT_EQ(cap.count("truncated/corrupt trailing line in event log"), 1u);
    write_file(path, data);
  }
  // A file that turned out shorter than the captured length.
  {
    auto prep = log->prepare_snapshot().value();
    std::filesystem::resize_file(path, data.size() - notice_line(1).size());
    EXPECT_FALSE(SnapshotRead::fold(std::move(prep)).ok());
    write_file(path, data);
  }
  // A high-water mark the prefix does not reach (a seq taken whose line was not complete yet).
  {
    auto prep = log->prepare_snapshot().value();
    prep.high_water = 1101;
    auto read = SnapshotRead::fold(std::move(prep));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "captured snapshot high-water differs from the append cursor");
  }
  // A seq-0 line inside the prefix is read but not folded.
  {
    TempDir dir2;
    std::string with_zero;
    for (std::uint64_t s = 1; s <= 1100; ++s) {
      with_zero += line_of(make_event(s, item_for(s)));
      if (s == 50) with_zero += line_of(make_event(0, item_for(0)));
    }
    write_file(dir2.path() / "events.jsonl", with_zero);
    auto log2 = EventLog::open_inner(dir2.path()).value();
    auto snap = run(*log2, log2->prepare_snapshot().value());
    ASSERT_TRUE(snap.has_value());
    expect_items_1_to(*snap, 1100);
  }
  // A damaged middle line fails the fold with the scanner's error.
  {
    auto prep = log->prepare_snapshot().value();
    std::string damaged = data;
    damaged[10] = '#';
    write_file(path, damaged);
    auto read = SnapshotRead::fold(std::move(prep));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().to_string().find("corrupt event log at byte 0"), std::string::npos);
    write_file(path, data);
  }
}

TEST(EventlogPrepared, IdleSessionHasNoItemInProgress) {
  TempDir dir;
  auto log = log_of(dir, 1100);
  EXPECT_TRUE(log->append(pe::TurnStarted{"t"}).ok());
  EXPECT_TRUE(log->append(pe::ItemStarted{"x", "t", pi::AgentMessage{}}).ok());
  protocol::session::SessionMeta meta;
  meta.state = protocol::ids::SessionState::running;
  auto running = run(*log, log->prepare_snapshot().value(), meta);
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->items.back().in_progress);
  meta.state = protocol::ids::SessionState::idle;
  auto idle = run(*log, log->prepare_snapshot().value(), meta);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->items.back().in_progress);
}

// Snapshots taken while another thread appends are either none or the gap-free history from seq 1. Also
// run under TSan.
TEST(EventlogPrepared, ConcurrentAppender) {
  TempDir dir;
  auto log = log_of(dir, 1100);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (std::uint64_t s = 1101; s < 1101 + 20000 && !stop; ++s) EXPECT_TRUE(log->append(item_for(s)).ok());
    stop = true;
  });
  int some = 0;
  for (int round = 0; round < 40 && (!stop || some == 0); ++round) {
    auto prep = log->prepare_snapshot();
    ASSERT_TRUE(prep.has_value());
    const std::uint64_t hw = prep->high_water;
    auto read = SnapshotRead::fold(std::move(*prep));
    if (!read.ok()) {
      // Only an append caught mid-line may spoil the prefix; never damage.
      EXPECT_TRUE(read.error().to_string() == "captured snapshot high-water differs from the append cursor" ||
                  read.error().to_string() == "captured snapshot prefix changed or requires recovery")
          << read.error().to_string();
      continue;
    }
    auto snap = log->finish_prepared_snapshot(std::move(read).value(), {});
    if (!snap) continue;
    ++some;
    ASSERT_GE(snap->items.size(), hw);
    expect_items_1_to(*snap, snap->items.size());
  }
  stop = true;
  appender.join();
  EXPECT_GT(some, 0);
}

}  // namespace
}  // namespace qz::core::eventlog::testing
