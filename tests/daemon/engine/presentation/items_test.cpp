/*
 * Checks how item payloads are completed in place before they are shown: bare diffs gain git
 * headers and hunk lines, and tool calls gain a presentation drawn from their JSON input. The diff
 * tests call normalize_diff and header_path directly, while the others go through normalize_item,
 * which picks the work by the payload's type. What is already there wins over what could be
 * derived, so a second pass must change nothing. Payloads of another kind, such as a command run,
 * must come out equal to what went in.
 */
#include <gtest/gtest.h>

#include "daemon/engine/presentation/items.hpp"

namespace ip = qz::item_presentation;
namespace it = qz::protocol::items;

namespace {

// One row of the rewrite table. The flag is synthetic_hunks, given before and expected after, so a
// row can show both that it gets set and that an earlier true is kept.
struct DiffCase {
  const char* name;
  std::string path;
  std::string text;
  bool flag_before;
  std::string want;
  bool flag_after;
};

// The input must be valid JSON, since the parse result is dereferenced unchecked. The call starts
// without a presentation, so whatever a test finds there came from normalizing.
it::ToolCall tool(std::string_view input, it::ToolKind kind = it::ToolKind::other) {
  return it::ToolCall{"t", *qz::json::parse(input), "", kind, std::nullopt};
}

// Works on its own copy of the call. Dereferencing the presentation relies on normalizing to leave
// one on every tool call, even when the input offers nothing to fill it with.
it::ToolPresentation presented(it::ToolCall call) {
  it::ItemPayload item = std::move(call);
  ip::normalize_item(item);
  return *std::get<it::ToolCall>(item).presentation;
}

}  // namespace

// Made-up hunk counts follow the line marks: a context line counts on both sides, a minus line as
// old, a plus line as new. Two added lines give -0,0 +1,2, the start being 0 on an empty side, and
// three context lines give -1,3 +1,3. The flag turns true only where such a hunk line was made;
// adding file headers alone leaves it as it was.
TEST(DiffPresentation, Rewrites) {
  // The first section already has its hunk line and must stay as it is; only the second lacks one,
  // and its three added lines give -0,0 +1,3.
  const std::string two_files_second_bare = "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\ndiff --git a/b "
                                            "b/b\n--- /dev/null\n+++ b/b\n+1\n+2\n+3";
  // Rows whose text names its own files pass an unrelated path such as "ignored", which must not
  // show up in the result. Rewritten text also loses its final line break, while blank text is
  // returned byte for byte.
  const DiffCase cases[] = {
      {"bare added lines", "/src/a.rs", "+x\n+y\n", false,
       "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -0,0 +1,2 @@\n+x\n+y", true},
      {"root path gives file, context line gets a space", "/", "hello", false,
       "diff --git a/file b/file\n--- a/file\n+++ b/file\n@@ -1,1 +1,1 @@\n hello", true},
      {"headers with hunks get a git line", "ignored", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", false,
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", false},
      {"headers with hunks keep the flag", "ignored", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", true,
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", true},
      {"new file from /dev/null", "new.txt", "--- /dev/null\n+++ b/new.txt\n+hi", false,
       "diff --git a/new.txt b/new.txt\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+hi", true},
      {"blank text untouched", "a", " \n\t\n\n", false, " \n\t\n\n", false},
      {"crlf: line breaks lose their cr, the last line keeps its own", "a", "+x\r\n+y\r\n", false,
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -0,0 +1,2 @@\n+x\n+y\r", true},
      {"second git section completed", "p", two_files_second_bare, false,
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\ndiff --git a/b b/b\n--- /dev/null\n+++ b/b\n"
       "@@ -0,0 +1,3 @@\n+1\n+2\n+3",
       true},
      {"git section with mode line untouched", "p",
       "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n+q", false,
       "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n+q", false},
      {"hunks without headers get headers from the path", "/w/f.c", "@@ -1 +1 @@\n-a\n+b", false,
       "diff --git a/w/f.c b/w/f.c\n--- a/w/f.c\n+++ b/w/f.c\n@@ -1 +1 @@\n-a\n+b", false},
      {"two header triples each get a git line", "p",
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c", false,
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\ndiff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -1 +1 "
       "@@\n-c",
       false},
      {"no-newline marker is neither old nor new", "f", "-a\n+b\n\\ No newline at end of file", false,
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n+b\n\\ No newline at end of file", true},
      {"empty lines in a bare body become context", "f", "x\n\ny", false,
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n x\n \n y", true},
      {"headers only: nothing to add", "f", "--- a/f\n+++ b/f\n", false, "diff --git a/f b/f\n--- a/f\n+++ b/f", false},
  };
  for (const auto& c : cases) {
    it::UnifiedDiff d{c.text, c.flag_before};
    ip::normalize_diff(d, c.path);
    EXPECT_EQ(d.unified, c.want) << c.name;
    EXPECT_EQ(d.synthetic_hunks, c.flag_after) << c.name;
  }
}

// The inputs lack different parts: headers and hunk, the hunk only, and the headers only. The
// first pass must leave a form the second sees as complete, or headers and hunks would pile up.
TEST(DiffPresentation, NormalizingTwiceChangesNothing) {
  for (std::string text : {"+x\n+y\n", "--- /dev/null\n+++ b/n\n+hi", "@@ -1 +1 @@\n-a\n+b"}) {
    it::UnifiedDiff d{text, false};
    ip::normalize_diff(d, "f");
    auto once = d;
    ip::normalize_diff(d, "f");
    // Compares the flag along with the text.
    EXPECT_EQ(d, once) << text;
  }
}

// The path starts after the first four bytes, ends at a tab, and is trimmed; then a leading a/ or
// b/ is dropped. A lone "a" has no slash and stays a path, and an absolute path keeps its slash.
// Nothing left, or /dev/null, gives no path.
TEST(DiffPresentation, HeaderPath) {
  EXPECT_EQ(ip::header_path("+++ b/src/x.rs\t2024-01-01 00:00:00"), "src/x.rs");
  EXPECT_EQ(ip::header_path("--- /dev/null"), std::nullopt);
  EXPECT_EQ(ip::header_path("--- a"), "a");
  EXPECT_EQ(ip::header_path("--- "), std::nullopt);
  EXPECT_EQ(ip::header_path("---"), std::nullopt);
  EXPECT_EQ(ip::header_path("---   \t x"), std::nullopt);
  EXPECT_EQ(ip::header_path("---  /abs/p  "), "/abs/p");
  // A fifth byte inside a character: no path rather than a split character.
  EXPECT_EQ(ip::header_path("---\xc3\xa9x"), std::nullopt);
}

// The item's own path feeds the headers, its leading slash dropped so that a/ and b/ join cleanly:
// /r/m.txt becomes a/r/m.txt.
TEST(DiffPresentation, FileChangeItemUsesItsPath) {
  it::ItemPayload item = it::FileChange{"/r/m.txt", {}, it::UnifiedDiff{"+a", false}, true};
  ip::normalize_item(item);
  const auto& change = std::get<it::FileChange>(item);
  EXPECT_EQ(change.diff.unified, "diff --git a/r/m.txt b/r/m.txt\n--- a/r/m.txt\n+++ b/r/m.txt\n@@ -0,0 +1,1 @@\n+a");
  EXPECT_TRUE(change.diff.synthetic_hunks);
}

TEST(ToolPresentation, FilledFromInput) {
  // A blank string counts as missing, so the search goes on from file_path to the next key, path.
  auto p = presented(tool(R"({"file_path":"  ","path":"/tmp/x"})"));
  EXPECT_EQ(p.path, "/tmp/x");

  // Several input keys can feed one field: pattern fills the query and cmd the command. With both
  // prompt and message given, prompt is the one kept.
  p = presented(tool(R"({"pattern":"foo","cmd":"ls -l","url":"https://e","prompt":"do it","message":"no"})"));
  EXPECT_EQ(p.query, "foo");
  EXPECT_EQ(p.command, "ls -l");
  EXPECT_EQ(p.url, "https://e");
  EXPECT_EQ(p.prompt, "do it");
  EXPECT_EQ(p.agent_type, std::nullopt);
  EXPECT_EQ(p.task_label, std::nullopt);

  // Not trimmed: the whole value is kept.
  p = presented(tool(R"({"query":" a b "})"));
  EXPECT_EQ(p.query, " a b ");

  // Non-string values are skipped.
  p = presented(tool(R"({"path":7,"filename":"f.txt"})"));
  EXPECT_EQ(p.path, "f.txt");

  // The description wins as the label when an agent type is there too.
  p = presented(tool(R"({"description":"Look around","subagent_type":"explorer"})"));
  EXPECT_EQ(p.task_label, "Look around");
  EXPECT_EQ(p.agent_type, "explorer");
}

// Without a description the agent type doubles as the label, and a call of kind other becomes a
// task.
TEST(ToolPresentation, SubagentMakesATask) {
  it::ItemPayload item = tool(R"({"subagent_type":"reviewer"})");
  ip::normalize_item(item);
  const auto& call = std::get<it::ToolCall>(item);
  EXPECT_EQ(call.presentation->agent_type, "reviewer");
  EXPECT_EQ(call.presentation->task_label, "reviewer");
  EXPECT_EQ(call.kind, it::ToolKind::task);

  // Only `other` is turned into a task.
  it::ItemPayload mcp = tool(R"({"agent_type":"x"})", it::ToolKind::mcp);
  ip::normalize_item(mcp);
  EXPECT_EQ(std::get<it::ToolCall>(mcp).kind, it::ToolKind::mcp);
}

// A field the call already carries is kept even when blank, unlike a blank string in the input,
// which is passed over. Only the unset query is filled.
TEST(ToolPresentation, PresentFieldsKeptEvenBlank) {
  auto call = tool(R"({"path":"/from/input","query":"q"})");
  call.presentation = it::ToolPresentation{};
  call.presentation->path = " ";
  call.presentation->failed = true;
  auto p = presented(call);
  EXPECT_EQ(p.path, " ");
  EXPECT_EQ(p.query, "q");
  EXPECT_TRUE(p.failed);
}

// An array holding the word "path" is not read as a key with a value; the presentation is made but
// stays empty.
TEST(ToolPresentation, InputNotAnObject) {
  auto p = presented(tool(R"(["path","x"])"));
  EXPECT_EQ(p, it::ToolPresentation{});
  p = presented(tool("null"));
  EXPECT_EQ(p, it::ToolPresentation{});
}

TEST(ToolPresentation, OtherKindsUnchanged) {
  it::ItemPayload item = it::CommandExec{"ls", "/", "out", 0};
  auto before = item;
  ip::normalize_item(item);
  EXPECT_EQ(item, before);
}
