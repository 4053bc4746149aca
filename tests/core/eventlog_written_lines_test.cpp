// The runs of known lines a page passes on unchecked: one stepped table of calls and the runs each leaves.

#include <gtest/gtest.h>

#include "core/eventlog/written_lines.hpp"

namespace qz::core::eventlog::testing {
namespace {

using Runs = std::vector<WrittenLines::Run>;

// A run of lines whose seqs are their offsets: any two such runs rise across each other.
WrittenLines::Run r(std::uint64_t start, std::uint64_t end) { return {start, end, start, end - 1}; }

TEST(EventlogWrittenLines, RunsMergeAndBelongToOneFile) {
  const FileId a{1, 10}, b{1, 11};
  enum class Op { add, appended };
  struct Step {
    const char* name;
    Op op;
    FileId file;
    WrittenLines::Run run;
    Runs a_runs;  // the runs of `a` after the step
  };
  const std::vector<Step> steps = {
      {"a first run", Op::add, a, r(100, 200), {r(100, 200)}},
      {"an empty run is none", Op::add, a, {300, 300, 1, 1}, {r(100, 200)}},
      {"apart, after", Op::add, a, r(300, 400), {r(100, 200), r(300, 400)}},
      {"apart, before", Op::add, a, r(0, 50), {r(0, 50), r(100, 200), r(300, 400)}},
      {"touching one joins it", Op::add, a, r(50, 60), {r(0, 60), r(100, 200), r(300, 400)}},
      {"over two joins them", Op::add, a, r(150, 350), {r(0, 60), r(100, 400)}},
      {"inside one changes nothing", Op::add, a, r(120, 130), {r(0, 60), r(100, 400)}},
      {"an append at the end extends the last", Op::appended, a, r(400, 450), {r(0, 60), r(100, 450)}},
      {"an append past a gap starts a run", Op::appended, a, r(470, 500), {r(0, 60), r(100, 450), r(470, 500)}},
      // Seqs that fall where two runs meet: a page must read the seq of the second's first line.
      {"touching after, seqs falling, stays apart",
       Op::add,
       a,
       {60, 70, 5, 8},
       {r(0, 60), {60, 70, 5, 8}, r(100, 450), r(470, 500)}},
      {"touching before, seqs falling, stays apart",
       Op::add,
       a,
       {90, 100, 900, 901},
       {r(0, 60), {60, 70, 5, 8}, {90, 100, 900, 901}, r(100, 450), r(470, 500)}},
      {"touching both, rising into the one before only",
       Op::add,
       a,
       {450, 470, 460, 475},
       {r(0, 60), {60, 70, 5, 8}, {90, 100, 900, 901}, {100, 470, 100, 475}, r(470, 500)}},
      {"touching both, rising into both",
       Op::add,
       a,
       {70, 90, 10, 20},
       {r(0, 60), {60, 100, 5, 901}, {100, 470, 100, 475}, r(470, 500)}},
      {"an append whose seqs fall starts a run",
       Op::appended,
       a,
       {500, 520, 3, 3},
       {r(0, 60), {60, 100, 5, 901}, {100, 470, 100, 475}, r(470, 500), {500, 520, 3, 3}}},
      {"another file's run replaces them", Op::add, b, r(0, 10), {}},
      {"an append to the first file replaces that", Op::appended, a, r(500, 520), {r(500, 520)}},
  };
  WrittenLines lines;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.op == Op::add) lines.add(s.file, s.run);
    else lines.appended(s.file, s.run.start, s.run.end, s.run.first_seq, s.run.last_seq);
    EXPECT_EQ(lines.runs(a), s.a_runs);
    if (s.file == b) { EXPECT_EQ(lines.runs(b), (Runs{r(0, 10)})); }
  }
}

TEST(EventlogWrittenLines, ALineIsKnownOnlyWholeInsideOneRun) {
  const Runs runs = {r(0, 60), r(100, 450)};
  struct Case {
    std::uint64_t start, end;
    std::optional<std::uint64_t> run_end;
  };
  for (Case c :
       {Case{0, 10, 60}, Case{50, 60, 60}, Case{50, 61, std::nullopt}, Case{60, 100, std::nullopt},
        Case{99, 120, std::nullopt}, Case{100, 450, 450}, Case{440, 451, std::nullopt}, Case{450, 460, std::nullopt}}) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(run_holding(runs, c.start, c.end), c.run_end);
  }
  EXPECT_EQ(run_holding({}, 0, 1), std::nullopt);
}

// A log whose lines alternate between forms would make a run of every other line: the runs kept are
// bounded, and the runs already kept still grow.
TEST(EventlogWrittenLines, RunsAreBounded) {
  const FileId a{1, 10};
  WrittenLines lines;
  for (std::uint64_t i = 0; i < 1000; ++i) lines.add(a, r(i * 10, i * 10 + 5));
  const auto kept = lines.runs(a);
  EXPECT_LT(kept.size(), 1000u);
  ASSERT_FALSE(kept.empty());
  lines.add(a, r(0, 25));
  EXPECT_EQ(lines.runs(a).front(), r(0, 25));
}

}  // namespace
}  // namespace qz::core::eventlog::testing
