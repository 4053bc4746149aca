#include <fcntl.h>
#include <unistd.h>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

// The crash-repair matrix of opening: what the file holds, whether the open succeeds, what the file holds
// afterwards, the seqs read back (with their offsets), the last seq and the warnings logged.
TEST(EventlogOpen, RepairMatrix) {
  const std::string l1 = notice_line(1), l2 = notice_line(2), l3 = notice_line(3);
  const std::string partial = l3.substr(0, l3.size() / 2);
  const std::string two_on_one = notice(2).to_json() + notice(3).to_json() + "\n";
  struct Case {
    const char* name;
    std::string before;
    bool opens;
    std::string after;  // the file after the open (the same as before when the open fails)
    std::vector<std::uint64_t> seqs;
    std::vector<std::uint64_t> offsets;
    std::uint64_t last_seq;
    std::string warning;  // a message that must be logged once, or empty for none
    std::string error;    // part of the error text when the open fails
  };
  const std::uint64_t o2 = l1.size(), o3 = l1.size() + l2.size();
  const std::string torn_warn = "truncated/corrupt trailing line in event log";
  std::vector<Case> cases = {
      {"empty file", "", true, "", {}, {}, 0, "", ""},
      {"clean", l1 + l2 + l3, true, l1 + l2 + l3, {1, 2, 3}, {0, o2, o3}, 3, "", ""},
      {"torn last line", l1 + l2 + partial, true, l1 + l2, {1, 2}, {0, o2}, 2, torn_warn, ""},
      {"torn line that has its line feed", l1 + l2 + partial + "\n", true, l1 + l2, {1, 2}, {0, o2}, 2, torn_warn, ""},
      {"bad UTF-8 last line", l1 + l2 + "{\"seq\":3,\xff\xfe", true, l1 + l2, {1, 2}, {0, o2}, 2,
       "trailing line in event log (non-UTF-8)", ""},
      {"missing final line feed", l1 + l2 + notice(3).to_json(), true, l1 + l2 + l3, {1, 2, 3}, {0, o2, o3}, 3, "",
       ""},
      {"damaged middle", l1 + "{\"seq\":2,\"at_ms\n" + l3, false, "", {}, {}, 0, "",
       "corrupt event log at byte " + std::to_string(o2)},
      {"bad UTF-8 in the middle", l1 + "\xff\n" + l3, false, "", {}, {}, 0, "",
       "invalid UTF-8 in a non-trailing line (1 good event(s) recovered before this point)"},
      {"damaged line followed by blank lines", l1 + "garbage\n\n  \n", false, "", {}, {}, 0, "",
       "(non-trailing line; 1 good event(s) recovered before this point)"},
      {"several events on one line", l1 + two_on_one, true, l1 + two_on_one, {1, 2, 3}, {0, o2, o2}, 3,
       "line holds several events", ""},
      {"blank lines kept, trailing ones too", l1 + "\n  \t\r\n" + l2 + "\n\n", true, l1 + "\n  \t\r\n" + l2 + "\n\n",
       {1, 2}, {0, o2 + 6}, 2, "", ""},
      {"blank lines before a torn tail go with it", l1 + "\n\n" + partial, true, l1, {1}, {0}, 1, torn_warn, ""},
      {"carriage returns and spaces around a line", " " + notice(1).to_json() + " \r\n", true,
       " " + notice(1).to_json() + " \r\n", {1}, {0}, 1, "", ""},
      {"last seq is the largest, not the last line's", notice_line(5) + notice_line(2), true,
       notice_line(5) + notice_line(2), {5, 2}, {0, notice_line(5).size()}, 5, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture cap;
    auto events = dir.path() / "events.jsonl";
    write_file(events, c.before);
    std::vector<Event> all;
    auto log = EventLog::open_inner(dir.path(), &all);
    if (!c.opens) {
      ASSERT_FALSE(log.ok());
      EXPECT_NE(log.error().to_string().find(c.error), std::string::npos) << log.error().to_string();
      EXPECT_EQ(read_file(events), c.before);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "raw.jsonl"));
      continue;
    }
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    EXPECT_EQ(read_file(events), c.after);
    EXPECT_EQ(seqs_of(all), c.seqs);
    auto ring = (*log)->ring_copy();
    EXPECT_EQ(std::vector<std::uint64_t>(ring.offsets.begin(), ring.offsets.end()), c.offsets);
    EXPECT_EQ((*log)->last_seq(), c.last_seq);
    EXPECT_EQ((*log)->events_len(), c.after.size());
    EXPECT_EQ((*log)->failed_appends(), 0u);
    if (!c.warning.empty()) {
      EXPECT_EQ(cap.count(c.warning), 1u) << cap.all();
    } else {
      EXPECT_EQ(cap.count("WARN"), 0u) << cap.all();
    }
    // Whatever the repair left reads back cleanly.
    auto again = parse_events_file(events);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->recovered_tail);
    EXPECT_EQ(seqs_of(again->events), c.seqs);
  }
}

TEST(EventlogOpen, NewDirectoryAndRawRepair) {
  TempDir dir;
  auto nested = dir.path() / "a" / "b";
  auto log = EventLog::open_inner(nested);
  ASSERT_TRUE(log.ok()) << log.error().to_string();
  EXPECT_EQ((*log)->last_seq(), 0u);
  EXPECT_EQ((*log)->events_len(), 0u);
  EXPECT_TRUE((*log)->ring_copy().events.empty());
  EXPECT_EQ(read_file(nested / "events.jsonl"), "");
  EXPECT_EQ(read_file(nested / "raw.jsonl"), "");
  log->reset();

  // A torn raw frame is completed by a line feed, never cut.
  write_file(nested / "raw.jsonl", "{\"a\":1}\n{\"b\":");
  ASSERT_TRUE(EventLog::open_inner(nested).ok());
  EXPECT_EQ(read_file(nested / "raw.jsonl"), "{\"a\":1}\n{\"b\":\n");
}

TEST(EventlogOpen, LongLogKeepsNewest1024InRing) {
  TempDir dir;
  std::string data;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t s = 1; s <= 1500; ++s) {
    offsets.push_back(data.size());
    data += notice_line(s == 10 ? 99999 : s);  // an earlier larger seq makes the last seq: it is never reused
  }
  write_file(dir.path() / "events.jsonl", data);
  std::vector<Event> all;
  auto log = EventLog::open_inner(dir.path(), &all);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(all.size(), 1500u);
  auto ring = (*log)->ring_copy();
  ASSERT_EQ(ring.events.size(), 1024u);
  EXPECT_EQ(ring.events.front().seq, 477u);
  EXPECT_EQ(ring.offsets.front(), offsets[476]);
  EXPECT_EQ(ring.events.back().seq, 1500u);
  EXPECT_EQ((*log)->last_seq(), 99999u);
}

TEST(EventlogOpen, LineBoundaryAndRangeScan) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2);
  write_file(path, l1 + l2);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileHandle h(fd);
  EXPECT_TRUE(is_line_boundary(fd, 0).value());
  EXPECT_FALSE(is_line_boundary(fd, 1).value());
  EXPECT_TRUE(is_line_boundary(fd, l1.size()).value());
  EXPECT_TRUE(is_line_boundary(fd, l1.size() + l2.size()).value());
  EXPECT_FALSE(is_line_boundary(fd, l1.size() + l2.size() + 1).value());

  // A reader scan from a line start counts offsets from there.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(l1.size()), SEEK_SET), static_cast<off_t>(l1.size()));
  LineReader reader(fd, 16);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  auto outcome = scan_events(reader, path, l2.size(), [&](std::uint64_t at, Event&& e) { got.emplace_back(at, e.seq); });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->good_len, l2.size());
  EXPECT_FALSE(outcome->recovered_tail);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
}

// The limit bounds the scan even when the reader itself could read further (the file grew, or the caller's
// reader has no limit of its own): a line crossing the limit is a torn last line, never read whole.
TEST(EventlogOpen, ScanStopsAtItsLimit) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2), l3 = notice_line(3);
  write_file(path, l1 + l2 + l3);
  struct Case {
    std::uint64_t limit;
    std::vector<std::uint64_t> seqs;
    ScanOutcome outcome;
  };
  const std::vector<Case> cases = {
      {0, {}, {0, false}},
      {l1.size(), {1}, {l1.size(), false}},
      {l1.size() + 5, {1}, {l1.size(), true}},
      // All of line 2 but its line feed: a whole object at the region's end is a good last line.
      {l1.size() + l2.size() - 1, {1, 2}, {l1.size() + l2.size() - 1, false}},
      {l1.size() + l2.size(), {1, 2}, {l1.size() + l2.size(), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileHandle h(fd);
    LineReader unbounded(fd, 64 * 1024);
    std::vector<Event> got;
    auto outcome = scan_events(unbounded, path, c.limit, [&](std::uint64_t, Event&& e) { got.push_back(std::move(e)); });
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(seqs_of(got), c.seqs);
    EXPECT_EQ(*outcome, c.outcome);
  }
}

}  // namespace
}  // namespace qz::core::eventlog::testing
