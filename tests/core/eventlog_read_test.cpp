#include <thread>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

// The page's events, read back from its text.
std::vector<qz::json::Value> page_events(const EventPage& page) {
  // One level deeper than a line: events at the nesting limit stay readable.
  auto all = qz::json::parse("[" + std::string(page.events.view()) + "]", Event::kLineMaxDepth + 1);
  EXPECT_TRUE(all.ok()) << page.events.view();
  if (!all.ok()) return {};
  EXPECT_EQ(all->size(), page.count);
  return all->get<std::vector<qz::json::Value>>();
}

std::vector<std::uint64_t> page_seqs(const EventPage& page) {
  std::vector<std::uint64_t> out;
  for (const auto& v : page_events(page)) out.push_back(v.at("seq").get<std::uint64_t>());
  return out;
}

// A log of n notices written straight to the file, then opened.
std::shared_ptr<EventLog> log_with(const TempDir& dir, const std::string& data) {
  write_file(dir.path() / "events.jsonl", data);
  auto log = EventLog::open_inner(dir.path());
  EXPECT_TRUE(log.ok()) << log.error().to_string();
  return *log;
}
std::string notices(std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (auto s = from; s <= to; ++s) out += notice_line(s);
  return out;
}

TEST(EventlogReadSince, RingOrFile) {
  TempDir dir;
  auto log = log_with(dir, notices(1, 1100));
  // The ring holds 77..1100.
  EXPECT_EQ(seqs_of(log->read_since(1100)), std::vector<std::uint64_t>{});
  EXPECT_EQ(seqs_of(log->read_since(76)), seq_range(77, 1100));
  EXPECT_EQ(seqs_of(log->read_since(0)), seq_range(1, 1100));  // file fallback
  EXPECT_EQ(seqs_of(log->read_since(UINT64_MAX)), std::vector<std::uint64_t>{});

  // Served from the ring, the file is not read: damage it and ask again.
  write_file(dir.path() / "events.jsonl", "garbage\n" + notices(2, 1100));
  EXPECT_EQ(log->read_since(76).size(), 1024u);
  LogCapture cap;
  EXPECT_TRUE(log->read_since(75).empty());  // the fallback meets the damage
  EXPECT_EQ(cap.count("read_since: event log fallback read failed"), 1u);
}

TEST(EventlogReadSince, EmptyLogNeverOpensTheFile) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  std::filesystem::remove(dir.path() / "events.jsonl");
  std::filesystem::create_directory(dir.path() / "events.jsonl");  // would fail any read
  EXPECT_TRUE(log->read_since(0).empty());
}

TEST(EventlogReadRange, WholeLinesOnly) {
  TempDir dir;
  auto path = dir.path() / "events.jsonl";
  const std::string l1 = notice_line(1), l2 = notice_line(2);
  const std::string two = notice(3).to_json() + " " + notice(4).to_json() + "\n";
  const std::string torn_line = "{\"seq\":5\n";
  write_file(path, l1 + l2 + two + torn_line);
  const std::uint64_t end3 = l1.size() + l2.size() + two.size();
  EXPECT_EQ(seqs_of(EventLog::read_range(path, l1.size(), end3).value()), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(EventLog::read_range(path, l1.size(), l1.size()).value().empty());
  auto mid = EventLog::read_range(path, 0, 3);
  ASSERT_FALSE(mid.ok());
  EXPECT_NE(mid.error().to_string().find("0..3 is not a range of whole lines in"), std::string::npos);
  EXPECT_FALSE(EventLog::read_range(path, 5, 2).ok());
  auto torn = EventLog::read_range(path, end3, end3 + torn_line.size());
  ASSERT_FALSE(torn.ok());
  EXPECT_NE(torn.error().to_string().find("torn line inside"), std::string::npos) << torn.error().to_string();
  EXPECT_FALSE(EventLog::read_range(dir.path() / "nope", 0, 0).ok());
}

TEST(EventlogReadPage, OffsetResumeBudgetAndStartOver) {
  TempDir dir;
  const std::string data = notices(1, 10);
  auto log = log_with(dir, data);
  const std::uint64_t line = notice_line(1).size();  // every line here has the same length

  // Budget smaller than a line: one event per page, more while events remain.
  auto p1 = log->read_page(0, std::nullopt, 1).value();
  EXPECT_EQ(page_seqs(p1), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(p1.more);
  EXPECT_EQ(p1.next_offset, line);
  // The stored object is passed on as written.
  EXPECT_EQ(p1.events.view(), notice(1).to_json());

  // A budget of three lines, resumed with the previous page's offset.
  auto p2 = log->read_page(1, p1.next_offset, 3 * line).value();
  EXPECT_EQ(page_seqs(p2), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(p2.more);
  EXPECT_EQ(p2.next_offset, 4 * line);
  auto rest = log->read_page(4, p2.next_offset, 1 << 20).value();
  EXPECT_EQ(page_seqs(rest), seq_range(5, 10));
  EXPECT_FALSE(rest.more);
  EXPECT_EQ(rest.next_offset, data.size());

  // Offsets that do not fit are ignored: into a line, past the end, a line whose seq does not follow.
  auto plain = log->read_page(3, std::nullopt, 2 * line).value();
  EXPECT_EQ(page_seqs(plain), (std::vector<std::uint64_t>{4, 5}));
  for (std::uint64_t bad : {std::uint64_t{1}, line + 1, std::uint64_t{data.size() + 7}, 6 * line}) {
    SCOPED_TRACE(bad);
    auto p = log->read_page(3, bad, 2 * line).value();
    EXPECT_EQ(page_seqs(p), page_seqs(plain));
    EXPECT_EQ(p.next_offset, plain.next_offset);
  }

  // Nothing new after the offset: an empty page that ends at the last complete line.
  auto none = log->read_page(10, data.size(), 1 << 20).value();
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.next_offset, data.size());
  EXPECT_FALSE(none.more);
}

TEST(EventlogReadPage, PartialLastLineWaitsForItsLineFeed) {
  TempDir dir;
  auto log = log_with(dir, notices(1, 2));
  const std::uint64_t two = log->events_len();
  // Half a line written after the open, as an append in flight would leave it.
  std::string l3 = notice(3).to_json();
  {
    std::ofstream out(dir.path() / "events.jsonl", std::ios::binary | std::ios::app);
    out << l3.substr(0, 10);
  }
  auto p = log->read_page(0, std::nullopt, 1 << 20).value();
  EXPECT_EQ(page_seqs(p), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(p.next_offset, two);
  {
    std::ofstream out(dir.path() / "events.jsonl", std::ios::binary | std::ios::app);
    out << l3.substr(10) << "\n";
  }
  auto q = log->read_page(2, p.next_offset, 1 << 20).value();
  EXPECT_EQ(page_seqs(q), std::vector<std::uint64_t>{3});
}

TEST(EventlogReadPage, MissingFileAndBadLines) {
  TempDir dir;
  auto log = log_with(dir, notices(1, 2));
  std::filesystem::remove(dir.path() / "events.jsonl");
  auto empty = log->read_page(0, 5, 100).value();
  EXPECT_TRUE(empty.events.empty());
  EXPECT_EQ(empty.next_offset, 0u);
  EXPECT_FALSE(empty.more);

  const std::string l1 = notice_line(1);
  for (std::string bad : {"{\"at_ms\":1}", "[1]", "{\"seq\":1,\"seq\":2}", "{\"seq\":-1}", "{\"seq\":3,\"x\":tru}"}) {
    SCOPED_TRACE(bad);
    write_file(dir.path() / "events.jsonl", l1 + bad + "\n" + notice_line(3));
    auto r = log->read_page(0, std::nullopt, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("events.jsonl: bad event line at byte " + std::to_string(l1.size())),
              std::string::npos)
        << r.error().to_string();
  }
}

// Opening keeps blank lines and lines that hold several events, so paging reads them too: a log that opens
// and replays must stay pageable.
TEST(EventlogReadPage, BlankLinesAndSeveralEventsOnOneLine) {
  TempDir dir;
  const std::string l1 = notice_line(1);
  const std::string blank = "  \r\n";
  const std::string two = notice(2).to_json() + " " + notice(3).to_json() + "\n";
  const std::string l4 = notice_line(4), l5 = notice_line(5);
  const std::string data = l1 + blank + two + "\n" + l4 + l5;
  auto log = log_with(dir, data);
  std::vector<Event> replayed = log->read_since(0);
  EXPECT_EQ(seqs_of(replayed), seq_range(1, 5));

  auto all = log->read_page(0, std::nullopt, 1 << 20).value();
  EXPECT_EQ(page_seqs(all), seq_range(1, 5));
  EXPECT_EQ(all.next_offset, data.size());
  EXPECT_EQ(qz::json::dump(page_events(all)[2], qz::json::Layout::compact), notice(3).to_json());

  // Pages of one line: the two events of a line come together, offsets stay line starts, and a blank line
  // read before the budget stopped the page is behind next_offset.
  const std::uint64_t after_two = l1.size() + blank.size() + two.size();
  auto p1 = log->read_page(0, std::nullopt, 1).value();
  EXPECT_EQ(page_seqs(p1), std::vector<std::uint64_t>{1});
  EXPECT_EQ(p1.next_offset, l1.size() + blank.size());
  auto p2 = log->read_page(1, p1.next_offset, 1).value();
  EXPECT_EQ(page_seqs(p2), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(p2.next_offset, after_two + 1);
  EXPECT_TRUE(p2.more);
  auto p3 = log->read_page(3, p2.next_offset, 1).value();
  EXPECT_EQ(page_seqs(p3), std::vector<std::uint64_t>{4});
  EXPECT_EQ(p3.next_offset, after_two + 1 + l4.size());
  // Resuming right at the line of two events.
  auto p2b = log->read_page(1, l1.size(), 1).value();
  EXPECT_EQ(page_seqs(p2b), (std::vector<std::uint64_t>{2, 3}));

  // after_seq inside a shared line: only the later event of it.
  auto mid = log->read_page(2, std::nullopt, 1).value();
  EXPECT_EQ(page_seqs(mid), std::vector<std::uint64_t>{3});
  EXPECT_EQ(mid.next_offset, after_two + 1);
}

// A blank line between lines passed on as stored is not part of the page: its line feed inside the reply
// would end the reply's line early.
TEST(EventlogReadPage, BlankLinesBetweenStoredLinesAreLeftOut) {
  TempDir dir;
  auto log = log_with(dir, notice_line(1) + "\n" + notice_line(2) + " \t\r\n" + notice_line(3));
  const std::string want = notice(1).to_json() + "," + notice(2).to_json() + "," + notice(3).to_json();
  for (int round = 0; round < 2; ++round) {  // the second with the lines known
    auto page = log->read_page(0, std::nullopt, 1 << 20).value();
    EXPECT_EQ(page.events.view(), want);
    EXPECT_EQ(page.count, 3u);
    auto cached = log->read_page_cached(0, std::nullopt, 1 << 20);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->value().events.view(), want);
  }
}

// Lines this log appended, of every length over a span of a few hundred bytes, so that their line feeds
// fall at every offset of a 64-byte block: each page is those lines joined by commas, as many as its budget
// holds, whether read whole or cut anywhere, and from the page cache alike.
TEST(EventlogReadPage, KnownLinesOfEveryLengthAreJoinedByCommas) {
  TempDir dir;
  auto log = log_with(dir, "");
  std::vector<std::string> texts;   // each event's JSON as logged
  std::vector<std::uint64_t> ends;  // each line's end in the file
  for (std::size_t n = 0; n < 300; ++n) {
    // The lengths rise by one, then fall back, then take a 1-byte and a 64-byte step.
    const std::size_t len = n < 150 ? n : n < 200 ? 400 - n : n < 250 ? 1 + (n % 2) : 64 * (n - 249);
    std::string text;
    ASSERT_TRUE(
        log->append(pe::Notice{"info", std::string(len, 'a' + static_cast<char>(n % 26))}, std::nullopt, &text).ok());
    texts.push_back(text);
    ends.push_back((ends.empty() ? 0 : ends.back()) + text.size() + 1);
  }
  struct Case {
    std::uint64_t after;
    std::uint64_t budget;
  };
  std::vector<Case> cases = {{0, 1 << 20}, {1, 1 << 20}, {149, 1 << 20}, {299, 1 << 20}, {300, 1 << 20}};
  for (std::uint64_t budget = 1; budget < 5000; budget = budget * 3 + 7) cases.push_back({0, budget});
  for (std::uint64_t budget : {100, 1000, 20000}) cases.push_back({137, budget});
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " after " << c.after << " budget " << c.budget);
      std::string want;
      std::size_t count = 0, i = c.after;
      const std::uint64_t from = c.after == 0 ? 0 : ends[c.after - 1];
      for (; i < texts.size(); ++i) {
        if (count > 0 && ends[i] - from > c.budget) break;
        if (count++ > 0) want += ',';
        want += texts[i];
      }
      auto page = log->read_page(c.after, std::nullopt, c.budget).value();
      EXPECT_EQ(page.events.view(), want);
      EXPECT_EQ(page.count, count);
      EXPECT_EQ(page.more, i < texts.size());
      EXPECT_EQ(page.next_offset, i == 0 ? 0 : ends[i - 1]);
      auto cached = log->read_page_cached(c.after, std::nullopt, c.budget);
      ASSERT_TRUE(cached.has_value()) << "a file just written is in the page cache";
      EXPECT_EQ(cached->value().events.view(), want);
      EXPECT_EQ(cached->value().count, count);
    }
}

// Lines in the writer's form whose seqs fall back somewhere (an older writer's file): once known, a page
// still steps over the lines at or below after_seq, wherever they lie, and stops within its budget; the
// same page as when the lines were first read, and for long runs as well as short ones.
TEST(EventlogReadPage, KnownLinesWhoseSeqsFallBackAreSteppedOver) {
  TempDir dir;
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t s = 1; s <= 300; ++s) seqs.push_back(s);
  for (std::uint64_t s = 3; s <= 4; ++s) seqs.push_back(s);
  for (std::uint64_t s = 301; s <= 600; ++s) seqs.push_back(s);
  std::string data;
  for (auto s : seqs) data += notice_line(s);
  auto log = log_with(dir, data);
  // The page read_page must give: lines past `after` in file order, as many as the budget holds (one at
  // least), each the stored object.
  auto expected = [&](std::uint64_t after, std::uint64_t budget) {
    EventPage page;
    std::uint64_t bytes = 0, pos = 0;
    for (auto s : seqs) {
      const std::string line = notice_line(s);
      if (s > after) {
        if (page.count > 0 && bytes + line.size() > budget) {
          page.more = true;
          break;
        }
        bytes += line.size();
        if (page.count++ > 0) page.events += ',';
        page.events += notice(s).to_json();
      }
      pos += line.size();
    }
    page.next_offset = pos;
    return page;
  };
  const std::uint64_t line = notice_line(100).size();
  for (int round = 0; round < 2; ++round)  // the second with the lines known
    for (std::uint64_t after : {0, 2, 4, 250, 300, 301, 599})
      for (std::uint64_t budget : {std::uint64_t{1} << 20, 10 * line, 299 * line, 301 * line}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " after " << after << " budget " << budget);
        const EventPage want = expected(after, budget);
        auto page = log->read_page(after, std::nullopt, budget).value();
        EXPECT_EQ(page.events.view(), want.events.view());
        EXPECT_EQ(page.count, want.count);
        EXPECT_EQ(page.next_offset, want.next_offset);
        EXPECT_EQ(page.more, want.more);
      }
}

// A page read from the page cache alone is the page read_page gives, byte for byte: over lines this log
// appended, older lines in the writer's form, lines in another form, blank lines and a line of two events.
TEST(EventlogReadPage, CachedPageIsThePlainPage) {
  TempDir dir;
  const std::string l1 = notice_line(1);
  const std::string spaced = " " + notice(2).to_json() + "\n";
  const std::string two = notice(3).to_json() + " " + notice(4).to_json() + "\n";
  auto log = log_with(dir, l1 + spaced + "\n" + two + notices(5, 40));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(log->append(pe::Notice{"info", "later"}).ok());
  struct Case {
    std::uint64_t after;
    std::optional<std::uint64_t> offset;
    std::uint64_t budget;
  };
  const std::uint64_t line = l1.size();
  const std::vector<Case> cases = {
      {0, std::nullopt, 1 << 20}, {0, std::nullopt, 1}, {3, std::nullopt, 5 * line}, {38, std::nullopt, 4 * line},
      {1, line, 2 * line},        {4, 7, 3 * line},     {40, std::nullopt, 1 << 20}, {60, std::nullopt, 1 << 20},
  };
  // Twice: the second round meets the lines the first one found in the writer's form.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " after " << c.after << " budget " << c.budget);
      auto cached = log->read_page_cached(c.after, c.offset, c.budget);
      ASSERT_TRUE(cached.has_value()) << "a file just written is in the page cache";
      ASSERT_TRUE(cached->ok()) << cached->error().to_string();
      auto plain = log->read_page(c.after, c.offset, c.budget).value();
      EXPECT_EQ((*cached)->events.view(), plain.events.view());
      EXPECT_EQ((*cached)->count, plain.count);
      EXPECT_EQ((*cached)->next_offset, plain.next_offset);
      EXPECT_EQ((*cached)->more, plain.more);
    }
}

// An append holds the events file across its write, which may stall: a read that must not wait gives up
// instead, and reads once the file is free.
TEST(EventlogReadPage, CachedReadDoesNotWaitForAnAppend) {
  TempDir dir;
  auto log = log_with(dir, notices(1, 5));
  std::optional<Result<EventPage>> held;
  {
    std::lock_guard appending(log->shared()->events_file.mutex);
    std::thread reader([&] { held = log->read_page_cached(0, std::nullopt, 1 << 20); });
    reader.join();
  }
  EXPECT_FALSE(held.has_value());
  auto free = log->read_page_cached(0, std::nullopt, 1 << 20);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(page_seqs(free->value()), seq_range(1, 5));
}

// A harness value taken in at the usual nesting limit sits several levels further down in its event (an
// approval's input, its extras and a rule suggestion): the log reads back every such line, in the middle of
// the file and as its last line, when opening, replaying and paging.
TEST(EventlogRead, ValuesTakenInAtTheNestingLimitReadBack) {
  TempDir dir;
  const int levels = qz::json::kMaxDepth - 2;  // as deep as a frame's inner value can be
  auto deep = qz::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  ASSERT_TRUE(deep.ok()) << deep.error().to_string();
  pa::ApprovalRequest request = approval("a-1");
  request.subject = pa::ToolSubject{"mcp__x", *deep};
  request.suggestions.push_back(pa::RuleSuggestion{"always", *deep});
  request.extras = *deep;
  std::vector<pe::EventPayload> payloads{
      pe::ItemStarted{"i-1", "t1", pi::ToolCall{"mcp__x", *deep, "", pi::ToolKind::other, std::nullopt}},
      pe::ApprovalRequested{request}};
  {
    auto log = EventLog::open_inner(dir.path()).value();
    for (const auto& p : payloads) EXPECT_TRUE(log->append(p).ok());
  }
  for (int round = 0; round < 2; ++round) {
    // Round 0: the deep lines end the file; round 1: a later line follows them.
    auto log = EventLog::open_inner(dir.path());
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    ASSERT_EQ((*log)->last_seq(), 2u + round);
    auto events = (*log)->read_since(0);
    ASSERT_EQ(seqs_of(events), seq_range(1, 2 + round));
    EXPECT_EQ(events[0].payload, payloads[0]);
    EXPECT_EQ(events[1].payload, payloads[1]);
    auto page = (*log)->read_page(0, std::nullopt, 1 << 20);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(page_seqs(*page), seq_range(1, 2 + round));
    if (round == 0) { EXPECT_TRUE((*log)->append(pe::Notice{"info", "after"}).ok()); }
  }
}

}  // namespace
}  // namespace qz::core::eventlog::testing
