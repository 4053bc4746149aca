// The descriptors of many open logs: a quiet log holds none, a busy few hold theirs, and no line, seq or sync
// is lost to a closed file.

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "common/descriptor_limit.hpp"
#include "core/eventlog/flusher.hpp"
#include "core/eventlog/open_logs.hpp"
#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

// This process's descriptors open on files under `dir`.
std::vector<std::string> fds_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) out.push_back(target.string());
  }
  return out;
}

std::vector<std::shared_ptr<EventLog>> open_logs_in(const std::filesystem::path& root, std::size_t n) {
  std::vector<std::shared_ptr<EventLog>> logs;
  for (std::size_t i = 0; i < n; ++i) logs.push_back(EventLog::open_inner(root / std::to_string(i)).value());
  return logs;
}

// On a fake monotonic clock: no sync comes before the test moves the clock or stops the flusher.
class EventlogOpenLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    eventlog::testing::set_monotonic_clock(&fake_now);
  }
  void TearDown() override {
    stop_flusher();
    eventlog::testing::set_monotonic_clock(nullptr);
  }
  static void advance(std::chrono::milliseconds d) {
    g_fake_ns += std::chrono::nanoseconds(d).count();
    eventlog::testing::wake_flusher();
  }
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
};

TEST_F(EventlogOpenLogs, ManyLogsHoldABoundedFewDescriptorsAndQuietOnesNone) {
  TempDir dir;
  constexpr std::size_t kLogs = 3 * kOpenLogs;
  auto logs = open_logs_in(dir.path(), kLogs);
  EXPECT_TRUE(fds_under(dir.path()).empty());
  // One log keeps appending while the others each append once: the busy one keeps its files.
  const auto busy_events = (dir.path() / "0" / "events.jsonl").string();
  for (std::size_t i = 1; i < kLogs; ++i) {
    ASSERT_TRUE(logs[0]->append(delta("busy"), std::string_view("{\"busy\":1}")).ok());
    ASSERT_TRUE(logs[i]->append(delta("once"), std::string_view("{\"f\":1}")).ok());
    const auto open = fds_under(dir.path());
    ASSERT_LE(open.size(), 2 * kOpenLogs) << i;  // events and raw of each log holding files
    ASSERT_NE(std::find(open.begin(), open.end(), busy_events), open.end()) << i;
  }
  EXPECT_LE(eventlog::testing::open_log_count(), kOpenLogs);

  // The syncs that follow find every log quiet: each is synced whole, and closes its files.
  stop_flusher();
  EXPECT_TRUE(fds_under(dir.path()).empty());
  EXPECT_EQ(eventlog::testing::open_log_count(), 0u);
  for (std::size_t i = 1; i < kLogs; ++i) {
    EXPECT_EQ(logs[i]->synced_len(), logs[i]->events_len()) << i;
    const auto events = parse_events_file(dir.path() / std::to_string(i) / "events.jsonl").value().events;
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(events[0].payload, delta("once"));
    EXPECT_EQ(read_file(dir.path() / std::to_string(i) / "raw.jsonl"), "{\"f\":1}\n");
  }
  EXPECT_EQ(logs[0]->synced_len(), logs[0]->events_len());
  EXPECT_EQ(logs[0]->last_seq(), kLogs - 1);

  // A closed log opens its files again for the next append, which lands after the last line.
  auto next = logs[1]->append(delta("again"), std::string_view("{\"f\":2}")).value();
  EXPECT_EQ(next.seq, 2u);
  EXPECT_EQ(fds_under(dir.path()).size(), 2u);
  EXPECT_EQ(seqs_of(parse_events_file(dir.path() / "1" / "events.jsonl").value().events), seq_range(1, 2));
  EXPECT_EQ(read_file(dir.path() / "1" / "raw.jsonl"), "{\"f\":1}\n{\"f\":2}\n");
  EXPECT_EQ(seqs_of(logs[1]->read_since(0)), seq_range(1, 2));
  logs.clear();
  EXPECT_TRUE(fds_under(dir.path()).empty());
}

// Appends on many threads to more logs than may hold files, each log's files closed and opened again by
// the others meanwhile: every line is in its file whole, in seq order, and each ring offset starts its line.
TEST_F(EventlogOpenLogs, AppendsToLogsWhoseFilesOthersCloseLoseNothing) {
  TempDir dir;
  constexpr std::size_t kLogs = 2 * kOpenLogs;
  constexpr int kThreads = 6, kEach = 400;
  auto logs = open_logs_in(dir.path(), kLogs);
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t)
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto& log = logs[static_cast<std::size_t>(i * 7 + t * 13) % kLogs];
        EXPECT_TRUE(log->append(delta(std::string(1 + (i + t) % 40, 'x')), std::string_view("{}")).ok());
      }
    });
  for (auto& a : appenders) a.join();
  EXPECT_LE(fds_under(dir.path()).size(), 2 * kOpenLogs + 2 * kThreads);

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kLogs; ++i) {
    const auto path = dir.path() / std::to_string(i) / "events.jsonl";
    const std::string data = read_file(path);
    auto parsed = parse_events_file(path);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_FALSE(parsed->recovered_tail);
    EXPECT_EQ(seqs_of(parsed->events), seq_range(1, logs[i]->last_seq()));
    EXPECT_EQ(logs[i]->events_len(), data.size());
    auto ring = logs[i]->ring_copy();
    for (std::size_t k = 0; k < ring.events.size(); ++k) {
      std::string_view rest = std::string_view(data).substr(ring.offsets[k]);
      ASSERT_EQ(std::string(rest.substr(0, rest.find('\n'))), ring.events[k].to_json());
    }
    std::string raw_lines;
    for (std::uint64_t k = 0; k < logs[i]->last_seq(); ++k) raw_lines += "{}\n";
    EXPECT_EQ(read_file(dir.path() / std::to_string(i) / "raw.jsonl"), raw_lines);
    total += logs[i]->last_seq();
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kEach));
  stop_flusher();
  for (const auto& log : logs) EXPECT_EQ(log->synced_len(), log->events_len());
  EXPECT_TRUE(fds_under(dir.path()).empty());
}

// The flusher's own handle cannot be opened: the sync is owed still and comes once a descriptor is free.
TEST_F(EventlogOpenLogs, TheSyncIsTriedAgainUntilItRuns) {
  TempDir dir;
  LogCapture cap;
  auto log = EventLog::open_inner(dir.path()).value();
  auto shared = log->shared();
  ASSERT_TRUE(log->append(delta("a")).ok());
  {
    qz::testing::NoDescriptorFree none;
    advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(wait_until([&] { return shared->syncs.load() >= 1; }));
    EXPECT_TRUE(wait_until([&] { return cap.count("fsync events.jsonl failed") == 1; })) << cap.all();
    EXPECT_EQ(log->synced_len(), 0u);
  }
  advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(wait_until([&] { return log->synced_len() == log->events_len(); }));
  EXPECT_EQ(shared->syncs.load(), 2u);
}

}  // namespace
}  // namespace qz::core::eventlog::testing
