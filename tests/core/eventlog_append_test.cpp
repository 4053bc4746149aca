#include <algorithm>
#include <atomic>
#include <thread>

#include "common/proc_helpers.hpp"
#include "core/eventlog/flusher.hpp"
#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

TEST(EventlogAppend, FirstAppendAndRawLines) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto e1 = log->append(delta("hi"), std::string_view("{\"frame\":1}")).value();
  EXPECT_EQ(e1.seq, 1u);
  EXPECT_GT(e1.at_ms, 1'600'000'000'000u);
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), line_of(e1));
  EXPECT_EQ(log->events_len(), e1.to_json().size() + 1);
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.events.size(), 1u);
  EXPECT_EQ(ring.events[0], e1);
  EXPECT_EQ(ring.offsets[0], 0u);

  // An empty raw frame is an empty line; no raw frame writes nothing.
  auto e2 = log->append(delta("x"), std::string_view("")).value();
  std::string text = "left over";
  auto e3 = log->append(delta("y \"quoted\""), std::nullopt, &text).value();
  EXPECT_EQ(text + "\n", line_of(e3)) << "the text handed back is the line as logged";
  EXPECT_EQ(read_file(dir.path() / "raw.jsonl"), "{\"frame\":1}\n\n");
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), line_of(e1) + line_of(e2) + line_of(e3));
  EXPECT_EQ(log->ring_copy().offsets[2], line_of(e1).size() + line_of(e2).size());

  // Reopening continues the seqs.
  log.reset();
  auto again = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(again->append(delta("z")).value().seq, 4u);
}

TEST(EventlogAppend, ContinuingAfterASeqSkipsUpToItOnly) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  EXPECT_TRUE(log->append(delta("a")).ok());
  log->continue_after(1);  // not above the log's own: nothing changes
  EXPECT_EQ(log->continued_after(), std::nullopt);
  log->continue_after(5);
  EXPECT_EQ(log->last_seq(), 5u);
  EXPECT_EQ(log->continued_after(), 5u);
  log->continue_after(3);
  EXPECT_EQ(log->last_seq(), 5u);
  auto e = log->append(delta("b")).value();
  EXPECT_EQ(e.seq, 6u);
  EXPECT_EQ(log->continued_after(), std::nullopt);  // the file reaches the log's last seq again
  EXPECT_EQ(seqs_of(log->read_since(0)), (std::vector<std::uint64_t>{1, 6}));
  EXPECT_EQ(seqs_of(log->read_since(2)), (std::vector<std::uint64_t>{6}));

  // The gap survives a reopen: a later open continues after the file's largest seq.
  log.reset();
  auto again = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(again->last_seq(), 6u);
  EXPECT_EQ(again->append(delta("c")).value().seq, 7u);
}

TEST(EventlogAppend, RingKeepsNewest1024) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  std::vector<std::uint64_t> starts;
  for (int i = 0; i < 1025; ++i) {
    starts.push_back(log->events_len());
    EXPECT_TRUE(log->append(delta("t")).ok());
  }
  auto ring = log->ring_copy();
  EXPECT_EQ(seqs_of({ring.events.begin(), ring.events.end()}), seq_range(2, 1025));
  EXPECT_EQ(std::vector<std::uint64_t>(ring.offsets.begin(), ring.offsets.end()),
            std::vector<std::uint64_t>(starts.begin() + 1, starts.end()));
  EXPECT_EQ(log->last_seq(), 1025u);
}

// A refused write (a full disk) logs nothing: the file is as before, the event gets no seq and no place in
// the ring, and the next append that succeeds takes the seq the refused one would have had. One error is
// logged per run of failures.
TEST(EventlogAppend, AFailedWriteUsesNoSeqAndLogsOnce) {
  TempDir dir;
  LogCapture cap;
  auto log = EventLog::open_inner(dir.path()).value();
  auto e1 = log->append(delta("first")).value();
  const std::string before = read_file(dir.path() / "events.jsonl");
  const std::uint64_t len = log->events_len();
  const auto checkpoint = log->checkpoint();
  {
    // Room for a few bytes only: the write is short, then fails, and the partial line must be cut back.
    FileSizeLimit limit(before.size() + 5);
    std::string text = "left over";
    auto failed = log->append(delta("second"), std::string_view("{\"f\":2}"), &text);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find("appending to " + (dir.path() / "events.jsonl").string()),
              std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(text, "");
    EXPECT_FALSE(log->append(delta("third")).ok());
  }
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), before);
  EXPECT_EQ(read_file(dir.path() / "raw.jsonl"), "") << "a refused event's raw frame is not kept either";
  EXPECT_EQ(log->failed_appends(), 2u);
  EXPECT_EQ(log->events_len(), len);
  EXPECT_EQ(log->last_seq(), 1u);
  const auto tail = log->ring_copy();
  EXPECT_EQ(std::vector<Event>(tail.events.begin(), tail.events.end()), (std::vector<Event>{e1}));
  EXPECT_EQ(log->read_since(0), (std::vector<Event>{e1}));
  EXPECT_EQ(log->checkpoint(), checkpoint);
  EXPECT_EQ(cap.count("append to event log failed; events are refused until writes succeed again"), 1u) << cap.all();

  auto e2 = log->append(delta("fourth")).value();
  EXPECT_EQ(e2.seq, 2u);
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), before + line_of(e2));
  EXPECT_EQ(cap.count("event log appends are succeeding again"), 1u);
  auto e3 = log->append(delta("fifth")).value();
  EXPECT_EQ(cap.count("event log appends are succeeding again"), 1u);
  EXPECT_EQ(log->failed_appends(), 2u);
  // The ring's offsets are where the lines are, and a reopen sees the same seqs.
  const std::string after = read_file(dir.path() / "events.jsonl");
  EXPECT_EQ(log->events_len(), after.size());
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.offsets.size(), 3u);
  EXPECT_EQ(ring.offsets[1], before.size());
  EXPECT_EQ(after.substr(ring.offsets[2]), line_of(e3));
  log.reset();
  auto again = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(seqs_of(again->read_since(0)), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A run leaves the files, the ring and the seqs as appending its events one by one would: its lines in
// seq order, its raw frames in order (none for an event without one, an empty line for an empty one).
TEST(EventlogAppend, ARunLogsAsOneByOneAppends) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto e1 = log->append(delta("before"), std::string_view("{\"f\":0}")).value();
  std::vector<EventLog::Appending> run;
  run.push_back({delta("a"), std::string("{\"f\":1}")});
  run.push_back({delta("b \"quoted\""), std::nullopt});
  run.push_back({delta("c"), std::string()});
  RunTexts texts;
  auto logged = log->append_run(std::move(run), &texts).value();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(seqs_of(logged), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(logged[1].payload, delta("b \"quoted\""));
  ASSERT_EQ(texts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::string(texts[i]) + "\n", line_of(logged[i])) << i;
  const std::string events = line_of(e1) + line_of(logged[0]) + line_of(logged[1]) + line_of(logged[2]);
  // The texts are the bytes written, in one piece as in the file.
  EXPECT_EQ(line_of(e1) + texts.lines, events);
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), events);
  EXPECT_EQ(read_file(dir.path() / "raw.jsonl"), "{\"f\":0}\n{\"f\":1}\n\n");
  EXPECT_EQ(log->events_len(), events.size());
  EXPECT_EQ(log->last_seq(), 4u);
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.offsets.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(ring.events[i], logged[i - 1]);
    EXPECT_EQ(events.substr(ring.offsets[i], line_of(logged[i - 1]).size()), line_of(logged[i - 1]));
  }
  EXPECT_EQ(log->read_since(1), logged);
  EXPECT_TRUE(log->append_run({}).value().empty());
  EXPECT_EQ(log->append(delta("after")).value().seq, 5u);
  log.reset();
  auto again = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(seqs_of(again->read_since(0)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// A run the file refuses part of is refused whole: no line of it stays, no seq is used, no raw frame is
// written, and the next append takes the run's first seq.
TEST(EventlogAppend, ARefusedRunLogsNoneOfIt) {
  TempDir dir;
  LogCapture cap;
  auto log = EventLog::open_inner(dir.path()).value();
  auto e1 = log->append(delta("first")).value();
  const std::string before = read_file(dir.path() / "events.jsonl");
  {
    // Room for the run's first line but not for the rest.
    FileSizeLimit limit(before.size() + line_of(e1).size() + 5);
    std::vector<EventLog::Appending> run;
    for (const char* t : {"a", "b", "c"}) run.push_back({delta(t), std::string("{}")});
    RunTexts texts{"kept\n", {0}};
    auto refused = log->append_run(std::move(run), &texts);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(texts.lines, "kept\n");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "kept");
  }
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), before);
  EXPECT_EQ(read_file(dir.path() / "raw.jsonl"), "");
  EXPECT_EQ(log->failed_appends(), 3u);
  EXPECT_EQ(log->last_seq(), 1u);
  EXPECT_EQ(log->read_since(0), (std::vector<Event>{e1}));
  EXPECT_EQ(cap.count("append to event log failed; events are refused until writes succeed again"), 1u) << cap.all();
  EXPECT_EQ(log->append(delta("next")).value().seq, 2u);
}

TEST(EventlogAppend, AppendLineCutsBackAPartialWrite) {
  TempDir dir;
  auto path = dir.path() / "f";
  write_file(path, "abc\n");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  sys::Fd h(fd);
  {
    FileSizeLimit limit(6);
    auto r = append_line(fd, "0123456789");
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(read_file(path), "abc\n");
  auto r = append_line(fd, "xy");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{4, 7}));
}

// Opening leaves the files ready and the first append opens them: a file gone by then fails that append
// like any failed write (counted, logged, no seq used) and is not made again; the next append opens it
// once it is back.
TEST(EventlogAppend, AFileTheFirstAppendCannotOpenIsAFailedWrite) {
  TempDir dir;
  const auto events = dir.path() / "events.jsonl";
  const auto raw = dir.path() / "raw.jsonl";
  write_file(events, notice_line(1) + "{\"seq\":2,\"at");  // a torn tail, cut off by opening
  write_file(raw, "{\"f\":0}");                            // a torn frame, completed by opening
  LogCapture cap;
  auto log = EventLog::open_inner(dir.path()).value();
  std::filesystem::rename(events, dir.path() / "events.away");

  auto lost = log->append(delta("lost"), std::string_view("{\"f\":1}"));
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().to_string().find("opening " + events.string() + " for appending"), std::string::npos)
      << lost.error().to_string();
  EXPECT_EQ(log->failed_appends(), 1u);
  EXPECT_EQ(log->last_seq(), 1u);
  EXPECT_FALSE(std::filesystem::exists(events));
  EXPECT_EQ(cap.count("append to event log failed"), 1u) << cap.all();
  EXPECT_EQ(log->ring_copy().events.back().seq, 1u);

  std::filesystem::rename(dir.path() / "events.away", events);
  auto kept = log->append(delta("kept"), std::string_view("{\"f\":2}")).value();
  EXPECT_EQ(kept.seq, 2u);
  EXPECT_EQ(read_file(events), notice_line(1) + line_of(kept));
  EXPECT_EQ(read_file(raw), "{\"f\":0}\n{\"f\":2}\n");
  EXPECT_EQ(cap.count("event log appends are succeeding again"), 1u) << cap.all();
  EXPECT_EQ(log->failed_appends(), 1u);
  log.reset();
  auto again = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(seqs_of(again->read_since(0)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(again->append(delta("next")).value().seq, 3u);
}

// A raw frame the raw file refuses is only logged: the event is logged and numbered all the same.
TEST(EventlogAppend, ARefusedRawFrameKeepsTheEvent) {
  TempDir dir;
  const auto raw = dir.path() / "raw.jsonl";
  LogCapture cap;
  auto log = EventLog::open_inner(dir.path()).value();
  std::filesystem::rename(raw, dir.path() / "raw.away");
  auto e = log->append(delta("kept"), std::string_view("{\"f\":1}"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->seq, 1u);
  EXPECT_EQ(read_file(dir.path() / "events.jsonl"), line_of(*e));
  EXPECT_EQ(log->failed_appends(), 0u);
  EXPECT_EQ(cap.count("append to event log failed"), 1u) << cap.all();
}

// ---- the flusher, on a fake monotonic clock -----------------------------------------------------------------

class EventlogFlusher : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    eventlog::testing::set_monotonic_clock(&fake_now);
  }
  void TearDown() override { eventlog::testing::set_monotonic_clock(nullptr); }

  static void advance(std::chrono::milliseconds d) {
    g_fake_ns += std::chrono::nanoseconds(d).count();
    eventlog::testing::wake_flusher();
  }
  // Gives the flusher thread a moment to act on a wake-up; it never needs more than a few ms.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
  static bool wait_for_syncs(const Shared& s, std::uint64_t n) {
    for (int i = 0; i < 2000 && s.syncs.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s.syncs.load() >= n;
  }
};

TEST_F(EventlogFlusher, TwoQuickAppendsSyncOnceAfter250ms) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto shared = log->shared();
  EXPECT_TRUE(log->append(delta("a")).ok());
  advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(log->append(delta("b")).ok());
  {
    // One entry: the second append found the log dirty. (Entries of other tests' logs may be queued too.)
    std::lock_guard q(flusher().queue_mutex);
    std::size_t ours = 0;
    for (const auto& e : flusher().queue) ours += e.log.lock() == shared;
    EXPECT_EQ(ours, 1u);
  }
  advance(std::chrono::milliseconds(239));  // 249 ms after the first append
  settle();
  EXPECT_EQ(shared->syncs.load(), 0u);
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(wait_for_syncs(*shared, 1));
  advance(std::chrono::milliseconds(500));
  settle();
  EXPECT_EQ(shared->syncs.load(), 1u);

  // An append after the sync arms a new one.
  EXPECT_TRUE(log->append(delta("c")).ok());
  advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(wait_for_syncs(*shared, 2));
  settle();
  EXPECT_EQ(shared->syncs.load(), 2u);

  // A clean log syncs nothing on drop.
  log.reset();
  EXPECT_EQ(shared->syncs.load(), 2u);
}

TEST_F(EventlogFlusher, DropSyncsAtOnceAndTheQueuedEntryIsDiscarded) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto shared = log->shared();
  std::weak_ptr<Shared> weak = shared;
  EXPECT_TRUE(log->append(delta("a")).ok());
  advance(std::chrono::milliseconds(50));
  log.reset();
  EXPECT_EQ(shared->syncs.load(), 1u);
  shared.reset();
  EXPECT_TRUE(weak.expired());  // the queued entry holds no strong handle
  advance(std::chrono::milliseconds(300));
  // The due entry is taken out and dropped without a sync.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    {
      std::lock_guard q(flusher().queue_mutex);
      gone = true;
      for (const auto& e : flusher().queue) gone = gone && !(e.log.expired() && e.deadline <= fake_now());
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone);
}

TEST_F(EventlogFlusher, EntryOfAReleasedLogDoesNotSyncTwice) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto shared = log->shared();  // keeps Shared alive: the entry still reaches it when due
  EXPECT_TRUE(log->append(delta("a")).ok());
  log.reset();
  EXPECT_EQ(shared->syncs.load(), 1u);
  advance(std::chrono::milliseconds(300));
  settle();
  EXPECT_EQ(shared->syncs.load(), 1u);
}

std::size_t flusher_threads() { return static_cast<std::size_t>(::qz::testing::live_threads_named("qz-eventlog-flu")); }
bool flusher_gone() {
  for (int i = 0; i < 2000; ++i) {
    if (flusher_threads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(EventlogFlusher, OwnerStopsTheThreadAfterSyncingWhatIsQueued) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  auto shared = log->shared();
  EXPECT_TRUE(log->append(delta("a")).ok());
  EXPECT_EQ(flusher_threads(), 1u);
  EXPECT_EQ(log->synced_len(), 0u);
  { FlusherOwner owner; }
  // The sync was not due yet; the stop made it anyway, then the thread ended.
  EXPECT_EQ(shared->syncs.load(), 1u);
  EXPECT_EQ(log->synced_len(), log->events_len());
  EXPECT_TRUE(flusher_gone());
  stop_flusher();  // nothing runs: nothing happens

  // An append after a stop starts a new thread, and timed syncs work again.
  EXPECT_TRUE(log->append(delta("b")).ok());
  EXPECT_EQ(flusher_threads(), 1u);
  advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(wait_for_syncs(*shared, 2));
  // The synced length moves once the sync has returned.
  for (int i = 0; i < 2000 && log->synced_len() != log->events_len(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(log->synced_len(), log->events_len());
}

TEST(EventlogAppendConcurrency, ReadersDuringAppendsSeeAConsistentRing) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto got = log->read_since(log->last_seq() > 5 ? log->last_seq() - 5 : 0);
      for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].seq, got[i - 1].seq + 1);
      (void)log->checkpoint();
    }
  });
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(log->append(delta("x")).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(log->last_seq(), 3000u);
}

// Appends to one log from several threads at once: file order and ring order are seq order, every seq is
// used once, the known length only grows and ends at the file's size, each ring offset is the start of its
// event's line; after reopening, appends continue after the last seq.
TEST(EventlogAppendConcurrency, SeveralAppendersKeepFileOrderSeqOrder) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<bool> done{false};
  std::atomic<bool> went_back{false};
  std::thread watcher([&] {
    std::uint64_t seen = 0;
    while (!done) {
      std::uint64_t now = log->events_len();
      if (now < seen) went_back = true;
      seen = now;
    }
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t)
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(log->append(delta(std::string(1 + (i * 7 + t) % 50, 'x')), std::string_view("{}")).ok());
    });
  for (auto& a : appenders) a.join();
  done = true;
  watcher.join();
  EXPECT_FALSE(went_back);

  constexpr std::uint64_t kTotal = kThreads * kEach;
  EXPECT_EQ(log->last_seq(), kTotal);
  EXPECT_EQ(log->failed_appends(), 0u);
  const std::string data = read_file(dir.path() / "events.jsonl");
  EXPECT_EQ(log->events_len(), data.size());
  auto parsed = parse_events_file(dir.path() / "events.jsonl");
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_FALSE(parsed->recovered_tail);
  EXPECT_EQ(seqs_of(parsed->events), seq_range(1, kTotal));
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.events.size(), kRingCapacity);
  EXPECT_EQ(seqs_of({ring.events.begin(), ring.events.end()}), seq_range(kTotal - kRingCapacity + 1, kTotal));
  for (std::size_t i = 0; i < ring.events.size(); ++i) {
    std::string_view rest = std::string_view(data).substr(ring.offsets[i]);
    ASSERT_EQ(std::string(rest.substr(0, rest.find('\n'))), ring.events[i].to_json());
  }
  std::string raw_lines;
  for (std::uint64_t i = 0; i < kTotal; ++i) raw_lines += "{}\n";
  EXPECT_EQ(read_file(dir.path() / "raw.jsonl"), raw_lines);

  log.reset();
  log = EventLog::open_inner(dir.path()).value();
  EXPECT_EQ(log->append(delta("after")).value().seq, kTotal + 1);
  EXPECT_EQ(log->append(delta("after")).value().seq, kTotal + 2);
  log.reset();
  auto again = parse_events_file(dir.path() / "events.jsonl");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(seqs_of(again->events), seq_range(1, kTotal + 2));
}

}  // namespace
}  // namespace qz::core::eventlog::testing
