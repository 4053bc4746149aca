// The whole-log scan: from the in-memory tail when it reaches back to the first event, else from the file.

#include "core/eventlog/scan_all.hpp"
#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

std::string notice_lines(std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (auto s = from; s <= to; ++s) out += notice_line(s);
  return out;
}

struct Scanned {
  Result<void> result;
  std::vector<std::uint64_t> seqs;
};
Scanned scan(const EventLog& log) {
  Scanned out;
  out.result = scan_all(log, [&](const Event& ev) { out.seqs.push_back(ev.seq); });
  return out;
}

TEST(EventlogScanAll, TailWhenItHoldsTheWholeLogElseTheFile) {
  struct Case {
    const char* name;
    std::uint64_t events;    // notices 1..events written before opening
    std::string after_open;  // the file's text once the log is open ("" leaves it)
    std::vector<std::uint64_t> seen;
    const char* error;    // part of the scan's error, or none
    const char* warning;  // part of a warning the scan logs, or none
  };
  const std::string torn = notice_lines(1, 1100) + R"({"seq":1101,"at_ms":1,"pay)";
  const std::string middle_damage = notice_lines(1, 40) + "garbage\n" + notice_lines(42, 1100);
  const std::vector<Case> cases = {
      // 10 events all in the tail: the damaged file is never read.
      {"tail", 10, "garbage\n", seq_range(1, 10), nullptr, nullptr},
      {"file", 1100, "", seq_range(1, 1100), nullptr, nullptr},
      {"torn last line", 1100, torn, seq_range(1, 1100), nullptr, "truncated/corrupt trailing line"},
      {"damaged middle line", 1100, middle_damage, seq_range(1, 40), "corrupt event log at byte", nullptr},
      {"empty", 0, "", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "events.jsonl", notice_lines(1, c.events));
    auto log = EventLog::open_inner(dir.path()).value();
    if (!c.after_open.empty()) write_file(dir.path() / "events.jsonl", c.after_open);
    LogCapture cap;
    auto got = scan(*log);
    EXPECT_EQ(got.seqs, c.seen);
    if (c.error) {
      ASSERT_FALSE(got.result.ok());
      EXPECT_NE(got.result.error().to_string().find(c.error), std::string::npos) << got.result.error().to_string();
      EXPECT_NE(got.result.error().to_string().find("40 good event(s) recovered"), std::string::npos);
    } else {
      EXPECT_TRUE(got.result.ok()) << got.result.error().to_string();
    }
    if (c.warning) { EXPECT_EQ(cap.count(c.warning), 1u); }
  }
}

TEST(EventlogScanAll, AppendsAfterOpeningAreSeenAndAMissingFileIsEmpty) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path()).value();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log->append(pe::Notice{"info", "x"}).ok());
  EXPECT_EQ(scan(*log).seqs, seq_range(1, 3));

  // Past the tail's reach the file answers, appends included.
  TempDir big;
  write_file(big.path() / "events.jsonl", notice_lines(1, 1030));
  auto log2 = EventLog::open_inner(big.path()).value();
  EXPECT_TRUE(log2->append(pe::Notice{"info", "y"}).ok());
  EXPECT_EQ(scan(*log2).seqs, seq_range(1, 1031));

  std::filesystem::remove(big.path() / "events.jsonl");
  auto gone = scan(*log2);
  EXPECT_TRUE(gone.result.ok());
  EXPECT_TRUE(gone.seqs.empty());
}

}  // namespace
}  // namespace qz::core::eventlog::testing
