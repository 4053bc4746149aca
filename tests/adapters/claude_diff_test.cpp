/*
 * Checks the diff text built for file-editing tool calls, mostly by comparing whole output
 * strings, so headers, hunk ranges and line order are all part of the contract. The cases build up
 * in layers: text against text, then an edit that must first be found in the current content, then
 * a whole tool input as JSON, and some later expectations are computed with the earlier functions.
 * One test instead hands its diffs to the real patch program, so it needs a POSIX shell and patch
 * on the PATH. The last test covers which path a tool input names and when that path yields
 * content.
 */
#include "adapters/agents/claude/diff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>

#include "adapters/child.hpp"

namespace map = qz::adapters::agents::claude::map;
using qz::json::Value;
using qz::testing::ScratchDir;

namespace {

// Both ends are included, so numbered(1, 3) gives three lines, and each line ends in a newline.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Writes each old text to its own file, applies the concatenated diffs with one run of GNU patch and gives
// the files' texts afterwards.
std::vector<std::string> apply_with_patch(const std::vector<std::pair<std::string, std::string>>& files_and_diffs) {
  ScratchDir dir;
  std::string all;
  // Files are named f0.txt, f1.txt and so on by position. The caller must put the same names in
  // its diffs, because patch picks its target from the headers.
  for (std::size_t i = 0; i < files_and_diffs.size(); ++i) {
    qz::testing::write_file(dir / ("f" + std::to_string(i) + ".txt"), files_and_diffs[i].first);
    all += files_and_diffs[i].second;
  }
  qz::testing::write_file(dir / "change.diff", all);
  // -p1 strips the a/ and b/ prefixes so that the names match the files in the directory, and the
  // last option stops patch from leaving backup files when a hunk fits only loosely.
  std::string cmd = "cd '" + dir.path() + "' && patch -p1 -s --no-backup-if-mismatch < change.diff";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << all;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files_and_diffs.size(); ++i)
    out.push_back(qz::testing::read_file(dir / ("f" + std::to_string(i) + ".txt")));
  return out;
}

}  // namespace

TEST(ClaudeDiff, WriteOverNothingAddsEveryLine) {
  // An empty old side has no first line, so its range is 0,0.
  EXPECT_EQ(map::diff_text("", "a\nb\n", "src/x.txt", 0),
            "--- a/src/x.txt\n+++ b/src/x.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  // A count of one is left out of the range, an empty path is shown as "file", and a last line
  // without a newline is printed like any other.
  EXPECT_EQ(map::diff_text("", "only", "", 0), "--- a/file\n+++ b/file\n@@ -0,0 +1 @@\n+only\n");
}

TEST(ClaudeDiff, SameLinesGiveNoDiff) {
  // Lines are compared without their endings, so neither CRLF against LF nor a missing final
  // newline counts as a change.
  for (auto [a, b] : {std::pair{"a\nb\n", "a\nb\n"}, {"a\r\nb\r\n", "a\nb\n"}, {"a\nb", "a\nb\n"}, {"", ""}}) {
    EXPECT_EQ(map::diff_text(a, b, "f", 3), "") << a;
    EXPECT_EQ(map::diff_text(a, b, "f", 0), "") << a;
  }
  // An empty line is a line.
  EXPECT_NE(map::diff_text("", "\n", "f", 0), "");
}

TEST(ClaudeDiff, ContextAroundOneChange) {
  std::string old_text = numbered(1, 30);
  std::string new_text = old_text;
  new_text.replace(new_text.find("line 10\n"), 8, "ten\n");
  EXPECT_EQ(map::diff_text(old_text, new_text, "f", 3),
            "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+ten\n line 11\n line 12\n"
            " line 13\n");
  EXPECT_EQ(map::diff_text(old_text, new_text, "f", 0), "--- a/f\n+++ b/f\n@@ -10 +10 @@\n-line 10\n+ten\n");
}

TEST(ClaudeDiff, HunksSplitOnlyPastTwiceTheContext) {
  auto hunks = [](int second) {
    std::string old_text = numbered(1, 40);
    std::string new_text = old_text;
    new_text.replace(new_text.find("line 10\n"), 8, "X\n");
    // The position is looked up after the first replacement, which shortened the text and moved
    // everything behind it.
    auto at = new_text.find("line " + std::to_string(second) + "\n");
    new_text.replace(at, std::to_string(second).size() + 6, "Y\n");
    std::string d = map::diff_text(old_text, new_text, "f", 3);
    int n = 0;
    // Each hunk header holds "@@ -" once, so counting that string counts the hunks.
    for (std::size_t p = d.find("@@ -"); p != std::string::npos; p = d.find("@@ -", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(hunks(18), 2);  // 7 unchanged lines between
  EXPECT_EQ(hunks(17), 1);  // 6 unchanged lines between
}

TEST(ClaudeDiff, ZeroContextSplitsAtEveryUnchangedLineAndRangesPointBeforeInsertions) {
  EXPECT_EQ(map::diff_text("a\nb\nc\n", "A\nb\nC\n", "f", 0),
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-c\n+C\n");
  EXPECT_EQ(map::diff_text("a\nb\n", "a\nx\ny\nb\n", "f", 0), "--- a/f\n+++ b/f\n@@ -1,0 +2,2 @@\n+x\n+y\n");
  EXPECT_EQ(map::diff_text("a\nx\ny\nb\n", "a\nb\n", "f", 0), "--- a/f\n+++ b/f\n@@ -2,2 +1,0 @@\n-x\n-y\n");
}

TEST(ClaudeDiff, RemovedLinesComeBeforeAddedOnesAndNoNewlineMarker) {
  EXPECT_EQ(map::diff_text("a\nb\nc", "a\nb\nd", "f", 3), "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n b\n-c\n+d\n");
  // With no common line, the three removals stay together ahead of the additions instead of
  // alternating with them.
  EXPECT_EQ(map::diff_text("1\n2\n3\n", "x\ny\nz\n", "f", 3),
            "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-1\n-2\n-3\n+x\n+y\n+z\n");
  // Own line endings are kept.
  EXPECT_EQ(map::diff_text("a\r\nb\r\n", "a\r\nc\r\n", "f", 3),
            "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n");
}

TEST(ClaudeDiff, PatchRoundTrips) {
  // The fixed seed and plain remainders, without a library distribution, give the same texts on
  // every run, so a failing case number can be reproduced.
  std::mt19937 rng(12345);
  // So few words make repeated lines frequent, which gives the diff many possible ways to line up
  // the two texts.
  const char* words[] = {"alpha", "beta", "gamma", "delta", "", "}", "{", "return 0;"};
  auto random_text = [&](int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += std::string(words[rng() % 8]) + "\n";
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int round = 0; round < 60; ++round) {
    std::string old_text = random_text(static_cast<int>(rng() % 40));
    // Mutate: keep, drop, replace or insert lines at random.
    std::string new_text;
    std::size_t start = 0;
    while (start < old_text.size()) {
      // Each generated line ends in a newline, so the search finds one every time and the step
      // past it keeps the newline with its line.
      auto end = old_text.find('\n', start) + 1;
      std::string line = old_text.substr(start, end - start);
      // Three of the six values keep the line; the others drop it, replace it, or put two lines
      // before it.
      switch (rng() % 6) {
        case 0: break;
        case 1: new_text += random_text(1); break;
        case 2: new_text += random_text(2) + line; break;
        default: new_text += line;
      }
      start = end;
    }
    if (rng() % 3 == 0) new_text += random_text(3);
    pairs.emplace_back(old_text, new_text);
  }
  // A large file with a change near each end.
  std::string big = numbered(1, 5000);
  // The new first line shifts all later line numbers by one, so the second hunk has different old
  // and new positions.
  std::string changed = "first\n" + big;
  changed.replace(changed.find("line 4990\n"), 10, "");
  pairs.emplace_back(big, changed);

  for (std::size_t context : {std::size_t(3), std::size_t(0), std::size_t(1)}) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [old_text, new_text] = pairs[i];
      std::string d = map::diff_text(old_text, new_text, "f" + std::to_string(i) + ".txt", context);
      // This equivalence holds here because all these texts use LF and end their last line; texts
      // differing only in endings would give an empty diff too.
      EXPECT_EQ(d.empty(), old_text == new_text) << i;
      inputs.emplace_back(old_text, d);
    }
    auto results = apply_with_patch(inputs);
    for (std::size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(results[i], pairs[i].second) << "case " << i << " context " << context << "\n" << inputs[i].second;
  }
}

TEST(ClaudeDiff, FallbackShowsTheRawEdit) {
  // Carriage returns are dropped here, whereas diff_text keeps them in the lines it prints.
  EXPECT_EQ(map::fallback_edit_diff("a\r\nb", "c\n", ""),
            "--- a/file\n+++ b/file\n@@ -?,? +?,? @@\n# note: exact position unknown (no readable file content, or "
            "old_string not found in it) \u2014 showing the raw edit only\n-a\n-b\n+c\n");
  EXPECT_EQ(map::fallback_edit_diff("a\n", "a", "f"), "");
  std::string no_old = map::fallback_edit_diff("", "new", "f");
  EXPECT_TRUE(no_old.ends_with("raw edit only\n+new\n")) << no_old;
  // The "---" header opens the text with no newline before it, so this search can only hit a
  // removed line.
  EXPECT_EQ(no_old.find("\n-"), std::string::npos);
}

TEST(ClaudeDiff, LocatedEdits) {
  std::string current = numbered(1, 5);
  auto e = map::located_edit_diff(current, "line 3\n", "three\n", "f");
  EXPECT_EQ(e.text, "line 1\nline 2\nthree\nline 4\nline 5\n");
  EXPECT_EQ(e.diff, "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n line 1\n line 2\n-line 3\n+three\n line 4\n line 5\n");

  // When the old string is not found, the text comes back unchanged and the diff falls back to the
  // raw edit.
  auto missing = map::located_edit_diff(current, "nope", "x", "f");
  EXPECT_EQ(missing.text, current);
  EXPECT_NE(missing.diff.find("@@ -?,? +?,? @@\n# note:"), std::string::npos);

  auto same = map::located_edit_diff(current, "line 2", "line 2", "f");
  EXPECT_EQ(same.diff, "");
  EXPECT_EQ(same.text, current);

  // An empty old string counts as not found, although a plain string search would match it at
  // position 0 and insert the new text there.
  auto empty_old = map::located_edit_diff(current, "", "x\n", "f");
  EXPECT_EQ(empty_old.text, current);
  EXPECT_EQ(empty_old.diff, map::fallback_edit_diff("", "x\n", "f"));

  // Only the first of two occurrences changes.
  auto twice = map::located_edit_diff("x\ny\nx\n", "x", "z", "f");
  EXPECT_EQ(twice.text, "z\ny\nx\n");
}

TEST(ClaudeDiff, FileChangeDiffPerTool) {
  std::string current = numbered(1, 4);
  Value edit = {{"file_path", "/p/f"}, {"old_string", "line 2"}, {"new_string", "two"}};
  // The leading slash of the path is dropped, giving a/p/f, and whole lines are shown although the
  // edit replaced only part of one.
  EXPECT_EQ(map::file_change_diff("Edit", edit, current),
            "--- a/p/f\n+++ b/p/f\n@@ -1,4 +1,4 @@\n line 1\n-line 2\n+two\n line 3\n line 4\n");
  EXPECT_EQ(map::file_change_diff("Edit", edit, std::nullopt), map::fallback_edit_diff("line 2", "two", "/p/f"));

  // The second edit finds text the first one wrote; diffs are joined by "\n", empty ones included.
  Value multi = {{"file_path", "f"},
                 {"edits",
                  {{{"old_string", "line 1"}, {"new_string", "one"}},
                   {{"old_string", "same"}, {"new_string", "same"}},
                   {{"old_string", "one"}, {"new_string", "ONE"}}}}};
  // The expected diffs are built step by step: d3 starts from the text that the first edit leaves
  // behind.
  std::string d1 = map::located_edit_diff(current, "line 1", "one", "f").diff;
  std::string d3 = map::located_edit_diff("one\nline 2\nline 3\nline 4\n", "one", "ONE", "f").diff;
  EXPECT_NE(d3.find("-one\n+ONE\n"), std::string::npos);
  // The middle edit changes nothing and gives an empty diff, so two newlines stand between d1 and
  // d3.
  EXPECT_EQ(map::file_change_diff("MultiEdit", multi, current),
            d1 + "\n" + map::fallback_edit_diff("same", "same", "f") + "\n" + d3);
  EXPECT_EQ(map::file_change_diff("MultiEdit", {{"file_path", "f"}, {"edits", Value::array()}}, current), "");
  EXPECT_EQ(map::file_change_diff("MultiEdit", {{"file_path", "f"}}, current), "");

  Value write = {{"file_path", "f"}, {"content", "line 1\nline 2\nnew\nline 4\n"}};
  EXPECT_EQ(map::file_change_diff("Write", write, current), "--- a/f\n+++ b/f\n@@ -3 +3 @@\n-line 3\n+new\n");
  // The first 31 characters are both file headers and the range, enough to show that all four
  // lines count as added.
  EXPECT_EQ(map::file_change_diff("Write", write, std::nullopt).substr(0, 31), "--- a/f\n+++ b/f\n@@ -0,0 +1,4 @@");

  EXPECT_EQ(map::file_change_diff("NotebookEdit", {{"notebook_path", "n.ipynb"}}, current), "");
  // The tool name decides: a complete edit input still gives nothing under another tool.
  EXPECT_EQ(map::file_change_diff("Bash", edit, current), "");
  // Mistyped members count as empty.
  EXPECT_EQ(map::file_change_diff("Write", {{"file_path", 5}, {"content", "x\n"}}, std::nullopt),
            "--- a/file\n+++ b/file\n@@ -0,0 +1 @@\n+x\n");
}

TEST(ClaudeDiff, PathsAndReads) {
  // NotebookEdit takes notebook_path even when file_path is present, and Edit does not fall back
  // to notebook_path.
  EXPECT_EQ(map::file_change_path("NotebookEdit", {{"notebook_path", "n.ipynb"}, {"file_path", "x"}}), "n.ipynb");
  EXPECT_EQ(map::file_change_path("Edit", {{"notebook_path", "n.ipynb"}}), "");
  EXPECT_EQ(map::file_change_path("Edit", Value("not an object")), "");

  ScratchDir dir;
  qz::testing::write_file(dir / "rel.txt", "relative\n");
  // These two bytes are not valid UTF-8, and the loop below expects no content for them.
  qz::testing::write_file(dir / "bad.txt", std::string("\xff\xfe", 2));
  std::filesystem::create_directory(dir / "sub");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that does not
  // rule it out could hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(map::read_existing_content(dir.path(), "Edit", {{"file_path", "rel.txt"}}), "relative\n");
  // An absolute path is used as it is, whatever the working directory.
  EXPECT_EQ(map::read_existing_content("/elsewhere", "Write", {{"file_path", dir / "rel.txt"}}), "relative\n");
  EXPECT_EQ(map::read_existing_content(dir.path(), "NotebookEdit", {{"notebook_path", "rel.txt"}}), std::nullopt);
  EXPECT_EQ(map::read_existing_content(dir.path(), "Bash", {{"file_path", "rel.txt"}}), std::nullopt);
  for (const char* p : {"bad.txt", "sub", "missing.txt", "", "fifo"})
    EXPECT_EQ(map::read_existing_content(dir.path(), "MultiEdit", {{"file_path", p}}), std::nullopt) << p;
  // This device never reaches end of file, so reading until the end would not return.
  EXPECT_EQ(map::read_existing_content(dir.path(), "Write", {{"file_path", "/dev/zero"}}), std::nullopt);
}
