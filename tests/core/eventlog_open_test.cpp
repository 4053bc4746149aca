#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

// Opens the log in `dir` the way `folding` says: keeping every event (open_inner), or folding them as they
// are read (open_folding, whose in-memory tail is parsed again on first use). Either way `all` gets them.
Result<std::shared_ptr<EventLog>> open_log(const std::filesystem::path& dir, bool folding, std::vector<Event>& all) {
  if (!folding) return EventLog::open_inner(dir, &all);
  return EventLog::open_folding(dir, [&](const Event& e) { all.push_back(e); });
}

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
  // clang-format off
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
      // Well-formed JSON around bytes that are no UTF-8: an encoded surrogate in a field the reader skips,
      // an overlong slash in a string it keeps.
      {"bad UTF-8 in a skipped field", l1 + l2.substr(0, l2.size() - 2) + ",\"later\":\"\xed\xa0\x80\"}\n" + l3, false,
       "", {}, {}, 0, "", "invalid UTF-8 in a non-trailing line (1 good event(s) recovered before this point)"},
      {"bad UTF-8 in a trailing string", l1 + l2 + "{\"seq\":3,\"at_ms\":1,\"payload\":{\"type\":\"x\xc0\xaf\"}}\n", true,
       l1 + l2, {1, 2}, {0, o2}, 2, "trailing line in event log (non-UTF-8)", ""},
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
  // clang-format on
  for (const bool folding : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(folding ? "folding" : "keeping the events");
      TempDir dir;
      LogCapture cap;
      auto events = dir.path() / "events.jsonl";
      write_file(events, c.before);
      std::vector<Event> all;
      auto log = open_log(dir.path(), folding, all);
      if (!c.opens) {
        ASSERT_FALSE(log.ok());
        EXPECT_NE(log.error().to_string().find(c.error), std::string::npos) << log.error().to_string();
        EXPECT_EQ(read_file(events), c.before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "raw.jsonl"));
        continue;
      }
      ASSERT_TRUE(log.ok()) << log.error().to_string();
      // The opening's warnings (reading an unread tail later may warn about its lines again).
      if (!c.warning.empty()) {
        EXPECT_EQ(cap.count(c.warning), 1u) << cap.all();
      } else {
        EXPECT_EQ(cap.count("WARN"), 0u) << cap.all();
      }
      EXPECT_EQ(read_file(events), c.after);
      EXPECT_EQ(seqs_of(all), c.seqs);
      EXPECT_EQ((*log)->last_seq(), c.last_seq);
      EXPECT_EQ((*log)->events_len(), c.after.size());
      auto ring = (*log)->ring_copy();
      EXPECT_EQ(std::vector<std::uint64_t>(ring.offsets.begin(), ring.offsets.end()), c.offsets);
      EXPECT_EQ(seqs_of(std::vector<Event>(ring.events.begin(), ring.events.end())), c.seqs);
      EXPECT_EQ((*log)->failed_appends(), 0u);
      // Whatever the repair left reads back cleanly.
      auto again = parse_events_file(events);
      ASSERT_TRUE(again.ok());
      EXPECT_FALSE(again->recovered_tail);
      EXPECT_EQ(seqs_of(again->events), c.seqs);
    }
}

// Opening leaves a clean log that others could read owner-only, whether it kept the events or folded them
// (the folding read looks at the file once and must see the mode too).
TEST(EventlogOpen, AWiderModeIsNarrowedEitherWay) {
  for (const bool folding : {false, true}) {
    SCOPED_TRACE(folding ? "folding" : "keeping the events");
    TempDir dir;
    auto events = dir.path() / "events.jsonl";
    write_file(events, notice_line(1) + notice_line(2));
    ASSERT_EQ(::chmod(events.c_str(), 0644), 0);
    std::vector<Event> all;
    auto log = open_log(dir.path(), folding, all);
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(seqs_of(all), (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST(EventlogOpen, NewDirectoryAndRawRepair) {
  TempDir dir;
  // Either way of opening makes the missing folders and files; a file where a folder should be fails.
  for (bool folding : {false, true}) {
    SCOPED_TRACE(folding ? "folding" : "keeping");
    auto fresh = dir.path() / (folding ? "f" : "k") / "b";
    std::vector<Event> all;
    auto made = open_log(fresh, folding, all);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ((*made)->last_seq(), 0u);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(read_file(fresh / "events.jsonl"), "");
    EXPECT_EQ(read_file(fresh / "raw.jsonl"), "");
    write_file(dir.path() / (folding ? "file-f" : "file-k"), "not a folder");
    EXPECT_FALSE(open_log(dir.path() / (folding ? "file-f" : "file-k"), folding, all).ok());
  }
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
  std::string data;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t s = 1; s <= 1500; ++s) {
    offsets.push_back(data.size());
    data += notice_line(s == 10 ? 99999 : s);  // an earlier larger seq makes the last seq: it is never reused
  }
  for (const bool folding : {false, true}) {
    SCOPED_TRACE(folding ? "folding" : "keeping the events");
    TempDir dir;
    write_file(dir.path() / "events.jsonl", data);
    std::vector<Event> all;
    auto log = open_log(dir.path(), folding, all);
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(all.size(), 1500u);
    EXPECT_EQ((*log)->checkpoint()->ring_offset, offsets[476]);
    auto ring = (*log)->ring_copy();
    ASSERT_EQ(ring.events.size(), 1024u);
    EXPECT_EQ(ring.events.front().seq, 477u);
    EXPECT_EQ(ring.offsets.front(), offsets[476]);
    EXPECT_EQ(ring.events.back().seq, 1500u);
    EXPECT_EQ((*log)->last_seq(), 99999u);
    // An append then pushes the oldest event out.
    ASSERT_TRUE((*log)->append(notice(100000).payload).ok());
    auto after = (*log)->ring_copy();
    ASSERT_EQ(after.events.size(), 1024u);
    EXPECT_EQ(after.events.front().seq, 478u);
    EXPECT_EQ(after.events.back().seq, 100000u);
  }
}

TEST(EventlogOpen, LineBoundaryAndRangeScan) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2);
  write_file(path, l1 + l2);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sys::Fd h(fd);
  EXPECT_TRUE(is_line_boundary(fd, 0).value());
  EXPECT_FALSE(is_line_boundary(fd, 1).value());
  EXPECT_TRUE(is_line_boundary(fd, l1.size()).value());
  EXPECT_TRUE(is_line_boundary(fd, l1.size() + l2.size()).value());
  EXPECT_FALSE(is_line_boundary(fd, l1.size() + l2.size() + 1).value());

  // A reader scan from a line start counts offsets from there.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(l1.size()), SEEK_SET), static_cast<off_t>(l1.size()));
  LineReader reader(fd, 16);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  auto outcome =
      scan_events(reader, path, l2.size(), [&](std::uint64_t at, Event&& e) { got.emplace_back(at, e.seq); });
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
    sys::Fd h(fd);
    LineReader unbounded(fd, 64 * 1024);
    std::vector<Event> got;
    auto outcome =
        scan_events(unbounded, path, c.limit, [&](std::uint64_t, Event&& e) { got.push_back(std::move(e)); });
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(seqs_of(got), c.seqs);
    EXPECT_EQ(*outcome, c.outcome);
  }
}

// Lines indexed without parsing: blank ones skipped, only the newest `keep` starts kept, a NUL byte
// (a zero-filled hole) reported for a full scan to judge.
TEST(EventlogOpen, IndexLinesFindsLineStartsWithoutParsing) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2), l3 = notice_line(3);
  const std::string text = l1 + "\n \t\r\n" + l2 + l3;
  write_file(path, text);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sys::Fd h(fd);
  const std::uint64_t o2 = l1.size() + 5, o3 = o2 + l2.size();
  auto all = index_lines(fd, 0, text.size(), 10);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->clean);
  EXPECT_EQ(all->starts, (std::vector<std::uint64_t>{0, o2, o3}));
  EXPECT_EQ(all->last_start, o3);
  EXPECT_EQ(all->last_end, text.size());
  auto newest = index_lines(fd, l1.size(), text.size(), 1);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->starts, (std::vector<std::uint64_t>{o3}));
  auto none = index_lines(fd, l1.size(), o2, 4);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->starts.empty());
  EXPECT_EQ(none->last_end, 0u);
  EXPECT_FALSE(index_lines(fd, 0, text.size() + 10, 4).ok());  // past the end of the file

  write_file(path, l1 + std::string(8, '\0') + "\n" + l2);
  auto holed = index_lines(fd, 0, l1.size() + 9 + l2.size(), 4);
  ASSERT_TRUE(holed.ok());
  EXPECT_FALSE(holed->clean);
}

// The index reads the range in blocks and reads; whatever the line lengths, blank lines and where a NUL
// byte or the range's ends fall, it gives what a plain line-by-line walk gives.
TEST(EventlogOpen, IndexLinesAgreesWithALineWalkOverLongRanges) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  std::string text;
  for (std::size_t i = 0; text.size() < 200'000; ++i) {
    text += std::string(i % 7 == 3 ? 1 : 0, ' ') + "{\"n\":\"" + std::string((i * 37) % 150, 'x') + "\"}";
    text += i % 11 == 5 ? "\r\n" : "\n";
    if (i % 13 == 0) text += i % 2 ? " \t\n" : "\n";
  }
  write_file(path, text);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sys::Fd h(fd);
  auto walk = [&](std::uint64_t start, std::uint64_t end, std::size_t keep) {
    LineIndex out;
    for (std::uint64_t s = start; s < end;) {
      std::uint64_t e = std::min<std::uint64_t>(text.find('\n', s) + 1, end);
      if (text.find_first_not_of(" \t\r\n", s) < e) {
        out.starts.push_back(s);
        out.last_start = s;
        out.last_end = e;
      }
      s = e;
    }
    if (out.starts.size() > keep) out.starts.erase(out.starts.begin(), out.starts.end() - keep);
    return out;
  };
  struct Range {
    std::uint64_t start, end;
    std::size_t keep;
  };
  const std::uint64_t mid = text.find('\n', 70'000) + 1;
  for (auto r : {Range{0, text.size(), 1024}, Range{0, text.size(), 10}, Range{mid, text.size(), 5000},
                 Range{mid, text.size() - 3, 100}, Range{mid, mid + 63, 3}, Range{1, 65'600, 1024}}) {
    SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
    auto got = index_lines(fd, r.start, r.end, r.keep);
    ASSERT_TRUE(got.ok());
    const auto want = walk(r.start, r.end, r.keep);
    EXPECT_TRUE(got->clean);
    EXPECT_EQ(got->starts, want.starts);
    EXPECT_EQ(got->last_start, want.last_start);
    EXPECT_EQ(got->last_end, want.last_end);
    EXPECT_EQ(got->ends_line, text[r.end - 1] == '\n');
    if (got->last_line) { EXPECT_EQ(*got->last_line, text.substr(want.last_start, want.last_end - want.last_start)); }
    // The survey gives the same checks, the first line counted and a bound on their number.
    auto survey = survey_lines(fd, r.start, r.end);
    ASSERT_TRUE(survey.ok());
    const auto every = walk(r.start, r.end, SIZE_MAX);
    EXPECT_TRUE(survey->checks.clean);
    EXPECT_TRUE(survey->checks.starts.empty());
    EXPECT_EQ(survey->checks.last_start, want.last_start);
    EXPECT_EQ(survey->checks.last_end, want.last_end);
    EXPECT_EQ(survey->checks.ends_line, got->ends_line);
    ASSERT_TRUE(survey->checks.last_line);
    EXPECT_EQ(*survey->checks.last_line, text.substr(want.last_start, want.last_end - want.last_start));
    ASSERT_FALSE(every.starts.empty());
    EXPECT_EQ(survey->first_start, every.starts.front());
    EXPECT_GE(survey->most_lines, every.starts.size());
    EXPECT_LE(survey->most_lines, every.starts.size() + every.starts.size() / 5);  // blank lines are few
  }
  // A NUL anywhere in the range, also in a block's last byte or in the range's unaligned end.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{64}, mid + 17, text.size() - 2}) {
    std::string holed = text;
    holed[at] = '\0';
    write_file(path, holed);
    auto got = index_lines(fd, 0, text.size(), 1024);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->clean) << at;
    auto survey = survey_lines(fd, 0, text.size());
    ASSERT_TRUE(survey.ok());
    EXPECT_FALSE(survey->checks.clean) << at;
  }
}

// The survey's edges: blank lines first and last, a last line or blank run longer than its buffer, an
// unended last line, a range of blank lines only, an empty range.
TEST(EventlogOpen, SurveyOfLinesFindsTheFirstAndLastLineCounted) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2);
  const std::string long_line = "{\"n\":\"" + std::string(300'000, 'x') + "\"}\n";  // longer than a read
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t first, last_start, last_end, most;
  };
  const std::uint64_t none = 0;
  const std::vector<Case> cases = {
      {"blank lines around", " \n\t\r\n" + l1 + l2 + "  \n\n", 5, 5 + l1.size(), 5 + l1.size() + l2.size(), 6},
      {"long last line", l1 + long_line, 0, l1.size(), l1.size() + long_line.size(), 2},
      {"long blank run after", l1 + std::string(300'000, '\n'), 0, 0, l1.size(), 300'001},
      {"long line then a blank run", long_line + std::string(300'000, ' ') + "\n", 0, 0, long_line.size(), 2},
      {"unended last line", l1 + l2.substr(0, l2.size() - 1), 0, l1.size(), l1.size() + l2.size() - 1, 2},
      {"blank only", " \n\n\t", none, none, none, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sys::Fd h(fd);
    auto survey = survey_lines(fd, 0, c.text.size());
    ASSERT_TRUE(survey.ok());
    auto index = index_lines(fd, 0, c.text.size(), 1024);
    ASSERT_TRUE(index.ok());
    EXPECT_TRUE(survey->checks.clean);
    EXPECT_EQ(survey->checks.last_start, c.last_start);
    EXPECT_EQ(survey->checks.last_end, c.last_end);
    EXPECT_EQ(survey->checks.last_start, index->last_start);
    EXPECT_EQ(survey->checks.last_end, index->last_end);
    EXPECT_EQ(survey->checks.ends_line, index->ends_line);
    if (c.last_end > 0) { EXPECT_EQ(survey->first_start, c.first); }
    EXPECT_EQ(survey->most_lines, c.most);
  }
  auto empty = survey_lines(0, 7, 7);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->checks.clean);
  EXPECT_EQ(empty->checks.last_end, 0u);
}

// The ring's queues allocate nothing while empty and otherwise answer as a deque would, through emptying
// and refilling, copies and moves.
TEST(EventlogRing, LazyQueuesAnswerAsADeque) {
  LazyDeque<int> lazy;
  std::deque<int> plain;
  auto same = [&] {
    ASSERT_EQ(lazy.size(), plain.size());
    EXPECT_EQ(lazy.empty(), plain.empty());
    EXPECT_TRUE(std::equal(lazy.begin(), lazy.end(), plain.begin(), plain.end()));
    if (!plain.empty()) {
      EXPECT_EQ(lazy.front(), plain.front());
      EXPECT_EQ(lazy.back(), plain.back());
      EXPECT_EQ(lazy[plain.size() - 1], plain.back());
    }
  };
  same();
  const LazyDeque<int> empty_copy = lazy;
  EXPECT_TRUE(empty_copy.empty());
  for (int i = 0; i < 3; ++i) {
    lazy.push_back(i);
    plain.push_back(i);
  }
  same();
  LazyDeque<int> copy = lazy;
  while (!plain.empty()) {
    lazy.pop_front();
    plain.pop_front();
    same();
  }
  lazy.push_back(7);
  plain.push_back(7);
  same();
  EXPECT_EQ(copy, (LazyDeque<int>{0, 1, 2}));
  LazyDeque<int> moved = std::move(copy);
  EXPECT_EQ(moved, (LazyDeque<int>{0, 1, 2}));
  copy = moved;
  EXPECT_EQ(copy, moved);
  lazy.assign(plain.begin(), plain.begin());
  EXPECT_TRUE(lazy.empty());
  lazy = {4, 5};
  EXPECT_EQ(lazy, (LazyDeque<int>{4, 5}));
  lazy.clear();
  EXPECT_EQ(lazy, empty_copy);
}

// The ring of newest events answers as a deque would through any mix of pushes and pops below its bound,
// its slots reused round and grown while wrapped, and through copies, moves and emptying.
TEST(EventlogRing, BoundedRingAnswersAsADeque) {
  constexpr std::size_t kMax = 6;
  LazyRing<std::string, kMax> ring;
  std::deque<std::string> plain;
  auto same = [&](int step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(ring.size(), plain.size());
    EXPECT_EQ(ring.empty(), plain.empty());
    EXPECT_TRUE(std::equal(ring.begin(), ring.end(), plain.begin(), plain.end()));
    EXPECT_EQ(std::vector<std::string>(ring.begin(), ring.end()), std::vector<std::string>(plain.begin(), plain.end()));
    if (!plain.empty()) {
      EXPECT_EQ(ring.front(), plain.front());
      EXPECT_EQ(ring.back(), plain.back());
      for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(ring[i], plain[i]);
    }
    const LazyRing<std::string, kMax> copy = ring;
    EXPECT_EQ(copy, ring);
  };
  // A fixed walk: mostly pushes, a pop now and then, a pop first whenever the ring is full.
  std::uint32_t state = 12345;
  for (int step = 0; step < 400; ++step) {
    state = state * 1103515245u + 12345u;
    const bool pop = !plain.empty() && ((state >> 16) % 4 == 0 || plain.size() == kMax);
    if (pop) {
      ring.pop_front();
      plain.pop_front();
    } else {
      // Long values, so that a reused slot's text is really replaced.
      std::string value = std::to_string(step) + std::string((state >> 8) % 40, 'x');
      if (step % 2) {
        ring.push_back(value);
      } else {
        std::string moved = value;
        ring.push_back(std::move(moved));
      }
      plain.push_back(value);
    }
    same(step);
    if (step == 200) {
      while (!plain.empty()) {
        ring.pop_front();
        plain.pop_front();
      }
      same(step);
      ring.reserve(kMax * 4);
    }
  }
  LazyRing<std::string, kMax> moved = std::move(ring);
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), plain.begin(), plain.end()));
  ring = moved;
  EXPECT_EQ(ring, moved);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.begin(), ring.end());
}

// The log's ring keeps the newest 1024 events, whether they are copied in or moved in, and an event copied
// over one that fell out is the new one whole.
TEST(EventlogRing, KeepsTheNewest1024) {
  // Kinds mixed, so that a slot is taken over by another kind as well as by its own.
  auto event_of = [](std::uint64_t seq) {
    std::string text = std::string(seq % 97, 'n') + std::to_string(seq);
    return make_event(seq, seq % 5 ? delta(std::move(text)) : pe::EventPayload(pe::Notice{"info", std::move(text)}), seq * 10);
  };
  Ring ring;
  for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
    Event event = event_of(seq);
    if (seq % 3) ring.push(seq * 100, event);
    else ring.push(seq * 100, std::move(event));
  }
  ASSERT_EQ(ring.events.size(), kRingCapacity);
  ASSERT_EQ(ring.offsets.size(), kRingCapacity);
  for (std::size_t i = 0; i < kRingCapacity; ++i) {
    const std::uint64_t seq = 3000 - kRingCapacity + 1 + i;
    EXPECT_EQ(ring.events[i], event_of(seq));
    EXPECT_EQ(ring.offsets[i], seq * 100);
  }
  EXPECT_EQ(ring.front_offset(), (3000 - kRingCapacity + 1) * 100);
}

// A ring opened with unread lines answers as if they had been parsed: the checkpoint counts them, appends
// push them out first, and the first read that needs them parses them from the file.
// Five notice lines (seq 1-5) after `before`, written as the chat's events file; `parsed` is the ring a
// whole parse of it gives.
struct FiveLines {
  std::vector<std::uint64_t> starts;
  std::string text;
  Ring parsed;

  FiveLines(const std::filesystem::path& dir, std::string before) : text(std::move(before)) {
    for (std::uint64_t s = 1; s <= 5; ++s) {
      starts.push_back(text.size());
      text += notice_line(s);
    }
    write_file(dir / "events.jsonl", text);
    auto eager = EventLog::open_inner(dir);
    EXPECT_TRUE(eager.ok());
    if (eager.ok()) parsed = (*eager)->ring_copy();
  }
};

TEST(EventlogOpen, UnreadLinesOfTheRingAreParsedOnFirstUse) {
  TempDir dir;
  FiveLines five(dir.path(), "");
  const auto& [starts, text, parsed] = five;

  auto open_lazy = [&](std::deque<std::uint64_t> unread) {
    Ring ring;
    ring.unread = std::move(unread);
    ring.unread_end = text.size();
    auto log = EventLog::finish_open(dir.path() / "events.jsonl", dir.path() / "raw.jsonl", std::move(ring), 5);
    EXPECT_TRUE(log.ok());
    return std::move(*log);
  };

  auto log = open_lazy({starts.begin(), starts.end()});
  EXPECT_EQ(log->checkpoint(), (LogCheckpoint{5, text.size(), 0}));
  EXPECT_TRUE(log->read_since(5).empty());
  EXPECT_EQ(seqs_of(log->read_since(3)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(log->ring_copy().events, parsed.events);
  EXPECT_EQ(log->ring_copy().offsets, parsed.offsets);
  EXPECT_TRUE(log->ring_copy().unread.empty());
  log.reset();

  // Appends come after the unread lines; past 1024 entries the oldest unread line goes first.
  log = open_lazy({starts.begin() + 1, starts.end()});
  EXPECT_EQ(seqs_of(log->read_since(1)).size(), 4u);  // seq 2 on, parsed now
  log.reset();
  log = open_lazy({starts.begin(), starts.end()});
  for (int i = 0; i < 1020; ++i) EXPECT_TRUE(log->append(EventPayload{protocol::events::Notice{"info", "x"}}).ok());
  EXPECT_EQ(log->checkpoint()->ring_offset, starts[1]);
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.events.size(), kRingCapacity);
  EXPECT_EQ(ring.events.front().seq, 2u);
  EXPECT_EQ(ring.events.back().seq, 1025u);
  EXPECT_EQ(seqs_of(log->read_since(0)).size(), 1025u);
  log.reset();

  // Unread lines that no longer parse: logged, and reads go to the file.
  write_file(dir.path() / "events.jsonl", notice_line(1) + "garbage\n" + text.substr(starts[2]));
  LogCapture cap;
  Ring ring2;
  ring2.unread = {0, notice_line(1).size(), notice_line(1).size() + 8};
  ring2.unread_end = notice_line(1).size() + 8 + (starts[3] - starts[2]);
  auto broken = EventLog::finish_open(dir.path() / "events.jsonl", dir.path() / "raw.jsonl", std::move(ring2), 5);
  ASSERT_TRUE(broken.ok());
  EXPECT_TRUE((*broken)->read_since(0).empty());
  EXPECT_EQ(cap.count("reading the older part of the event log's in-memory tail failed"), 1u);
  EXPECT_FALSE((*broken)->checkpoint());  // nothing in the ring any more, though events were logged
}

// Lines left unindexed answer as indexed ones: the first append indexes them (and pushes the oldest out
// past 1024 entries), the first read that needs them parses them, whichever comes first; concurrent
// appends and reads on several threads see one order.
TEST(EventlogOpen, UnindexedLinesOfTheRingAreIndexedOrParsedOnFirstUse) {
  TempDir dir;
  FiveLines five(dir.path(), " \n");  // a blank line before the first one counted
  auto& [starts, text, parsed] = five;

  auto open_unindexed = [&] {
    Ring ring;
    ring.unindexed_from = starts[0];
    ring.unread_end = text.size();
    auto log = EventLog::finish_open(dir.path() / "events.jsonl", dir.path() / "raw.jsonl", std::move(ring), 5);
    EXPECT_TRUE(log.ok());
    return std::move(*log);
  };

  auto log = open_unindexed();
  EXPECT_EQ(log->checkpoint(), (LogCheckpoint{5, text.size(), starts[0]}));
  EXPECT_TRUE(log->read_since(5).empty());
  EXPECT_EQ(seqs_of(log->read_since(3)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(log->ring_copy().events, parsed.events);
  EXPECT_EQ(log->ring_copy().offsets, parsed.offsets);
  log.reset();

  log = open_unindexed();
  for (int i = 0; i < 1020; ++i) EXPECT_TRUE(log->append(EventPayload{protocol::events::Notice{"info", "x"}}).ok());
  EXPECT_EQ(log->checkpoint()->ring_offset, starts[1]);
  auto ring = log->ring_copy();
  ASSERT_EQ(ring.events.size(), kRingCapacity);
  EXPECT_EQ(ring.events.front().seq, 2u);
  EXPECT_EQ(ring.offsets.front(), starts[1]);
  EXPECT_EQ(seqs_of(log->read_since(0)), seq_range(1, 1025));
  log.reset();
  text = read_file(dir.path() / "events.jsonl").substr(0, starts.back() + notice_line(5).size());
  write_file(dir.path() / "events.jsonl", text);

  // First uses racing: appends on four threads, reads and checkpoints on two more.
  log = open_unindexed();
  std::vector<std::jthread> threads;
  std::atomic<bool> bad_read{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) EXPECT_TRUE(log->append(EventPayload{protocol::events::Notice{"info", "y"}}).ok());
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto got = seqs_of(log->read_since(0));
        if (got.size() < 5 || got != seq_range(1, got.size())) bad_read = true;
        if (!log->checkpoint()) bad_read = true;
      }
    });
  threads.clear();
  EXPECT_FALSE(bad_read);
  ring = log->ring_copy();
  EXPECT_EQ(seqs_of({ring.events.begin(), ring.events.end()}), seq_range(1205 - 1023, 1205));
  auto reopened = EventLog::open_inner(dir.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(ring.events, (*reopened)->ring_copy().events);
  EXPECT_EQ(ring.offsets, (*reopened)->ring_copy().offsets);
  EXPECT_EQ(log->checkpoint(), (*reopened)->checkpoint());
  log.reset();
  reopened->reset();

  // Lines that changed under the log before the first append: logged, and reads go to the file.
  write_file(dir.path() / "events.jsonl", text.substr(0, starts[2]) + "garbage\n" + text.substr(starts[3]));
  LogCapture cap;
  log = open_unindexed();
  EXPECT_TRUE(log->append(EventPayload{protocol::events::Notice{"info", "z"}}).ok());
  EXPECT_EQ(cap.count("reading the older part of the event log's in-memory tail failed"), 1u);
  ring = log->ring_copy();
  EXPECT_EQ(seqs_of({ring.events.begin(), ring.events.end()}), (std::vector<std::uint64_t>{6}));
}

}  // namespace
}  // namespace qz::core::eventlog::testing
