// The runs of known lines a page passes on unchecked: one stepped table of calls and the runs each leaves.

#include <gtest/gtest.h>

#include "core/eventlog/written_lines.hpp"

namespace qz::core::eventlog::testing {
namespace {

using Runs = std::vector<WrittenLines::Run>;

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
      {"a first run", Op::add, a, {100, 200}, {{100, 200}}},
      {"an empty run is none", Op::add, a, {300, 300}, {{100, 200}}},
      {"apart, after", Op::add, a, {300, 400}, {{100, 200}, {300, 400}}},
      {"apart, before", Op::add, a, {0, 50}, {{0, 50}, {100, 200}, {300, 400}}},
      {"touching one joins it", Op::add, a, {50, 60}, {{0, 60}, {100, 200}, {300, 400}}},
      {"over two joins them", Op::add, a, {150, 350}, {{0, 60}, {100, 400}}},
      {"inside one changes nothing", Op::add, a, {120, 130}, {{0, 60}, {100, 400}}},
      {"an append at the end extends the last", Op::appended, a, {400, 450}, {{0, 60}, {100, 450}}},
      {"an append past a gap starts a run", Op::appended, a, {470, 500}, {{0, 60}, {100, 450}, {470, 500}}},
      {"another file's run replaces them", Op::add, b, {0, 10}, {}},
      {"an append to the first file replaces that", Op::appended, a, {500, 520}, {{500, 520}}},
  };
  WrittenLines lines;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.op == Op::add) lines.add(s.file, s.run);
    else lines.appended(s.file, s.run.first, s.run.second);
    EXPECT_EQ(lines.runs(a), s.a_runs);
    if (s.file == b) EXPECT_EQ(lines.runs(b), (Runs{{0, 10}}));
  }
}

TEST(EventlogWrittenLines, ALineIsKnownOnlyWholeInsideOneRun) {
  const Runs runs = {{0, 60}, {100, 450}};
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
  for (std::uint64_t i = 0; i < 1000; ++i) lines.add(a, {i * 10, i * 10 + 5});
  const auto kept = lines.runs(a);
  EXPECT_LT(kept.size(), 1000u);
  ASSERT_FALSE(kept.empty());
  lines.add(a, {0, 25});
  EXPECT_EQ(lines.runs(a).front(), (WrittenLines::Run{0, 25}));
}

}  // namespace
}  // namespace qz::core::eventlog::testing
