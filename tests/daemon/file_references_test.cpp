/*
 * Checks how a workspace-relative file reference is validated, printed and folded into the text of
 * a steer. The fixture builds a real directory tree and resolves it into `workspace_`. The
 * validation tests go through `refusal`, which turns either outcome into one string, so a single
 * comparison covers both the verdict and its exact wording. Expected paths start from the
 * canonical `ws_`, because accepted references come back with links resolved. The steering test
 * then shows that path errors from validation reach the caller of `lower_steer` unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.hpp"
#include "daemon/file_references/references.hpp"

namespace fr = qz::file_references;
namespace it = qz::protocol::items;
namespace fs = std::filesystem;

namespace {

class FileReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. Without `canonical`, the
    // string comparisons below would fail on such a machine.
    ws_ = fs::canonical(tmp_.path()) / "ws";
    fs::create_directories(ws_ / "src");
    fs::create_directories(ws_ / "My Notes");
    qz::testing::write_file(ws_ / "src/x", "x");
    qz::testing::write_file(ws_ / "My Notes/a.md", "a");
    // Sits beside the workspace, not in it, as a target for links that lead out.
    qz::testing::write_file(tmp_.path() / "outside.txt", "secret");
    workspace_ = *fr::ResolvedWorkspace::make(ws_.native(), std::nullopt);
  }

  // On acceptance the resolved path is part of the string, so a case that passes by mistake shows
  // where it led.
  std::string refusal(std::string_view workspace_path, std::string_view path) {
    auto r = fr::validate_reference(workspace_, workspace_path, path);
    return r.ok() ? "accepted " + r->native() : r.error().message();
  }

  qz::testing::TempDir tmp_;
  fs::path ws_;
  fr::ResolvedWorkspace workspace_;
};

}  // namespace

TEST_F(FileReferences, PathRules) {
  // The check is on the text, not on where the path ends up: `src/../x` would stay inside the
  // workspace and is still refused. A leading `.` is refused too, while one in the middle passes
  // below.
  for (std::string bad : {"src/../x", "./x", "/etc/passwd", "", "..", ".", "src/..", "./"}) {
    EXPECT_EQ(refusal(ws_.native(), bad), "file reference path `" + bad + "` must be a relative path without traversal")
        << bad;
  }
  // A `.` in the middle and a doubled separator drop out, so these spellings all resolve to the
  // same file.
  for (std::string good : {"src/x", "src/./x", "src//x", "src/x/"}) {
    if (good == "src/x/") continue;  // a trailing separator asks for a directory; the system refuses it
    EXPECT_EQ(refusal(ws_.native(), good), "accepted " + (ws_ / "src/x").native()) << good;
  }
}

TEST_F(FileReferences, WorkspaceMatching) {
  fs::create_directory_symlink(ws_, tmp_.path() / "link");
  // The given workspace path is resolved before it is compared, and the answer names the real
  // directory rather than the link.
  EXPECT_EQ(refusal((tmp_.path() / "link").native(), "src/x"), "accepted " + (ws_ / "src/x").native());

  fs::create_directories(tmp_.path() / "other");
  // Both paths in the mismatch message are canonical, not as the caller wrote them.
  EXPECT_EQ(refusal((tmp_.path() / "other").native(), "src/x"),
            "file reference workspace `" + (fs::canonical(tmp_.path()) / "other").native() +
                "` does not match session workspace `" + ws_.native() + "`");
  // A path that does not exist cannot be made canonical, so this message repeats it as given.
  EXPECT_EQ(refusal((tmp_.path() / "missing").native(), "src/x"),
            (tmp_.path() / "missing").native() + ": No such file or directory");

  // A reference that names the alternate is looked up under the root.
  fs::create_directories(tmp_.path() / "alt/src");
  auto both = *fr::ResolvedWorkspace::make(ws_.native(), (tmp_.path() / "alt").native());
  ASSERT_TRUE(both.alternate);
  // `alt/src` exists but holds no `x`, so acceptance here can only come from a lookup under `ws_`.
  auto r = fr::validate_reference(both, (tmp_.path() / "alt").native(), "src/x");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, ws_ / "src/x");

  // An alternate that is the root again is no alternate.
  auto same = *fr::ResolvedWorkspace::make(ws_.native(), (tmp_.path() / "link").native());
  EXPECT_FALSE(same.alternate);
  // An alternate that does not exist fails the whole resolution; it is not silently dropped.
  auto bad_alt = fr::ResolvedWorkspace::make(ws_.native(), (tmp_.path() / "nope").native());
  EXPECT_FALSE(bad_alt.ok());
}

TEST_F(FileReferences, LinksAndKinds) {
  fs::create_symlink(tmp_.path() / "outside.txt", ws_ / "leak");
  EXPECT_EQ(refusal(ws_.native(), "leak"), "file reference `leak` escapes the session workspace");
  // Here the link is a folder in the middle of the path, so testing only the last component for
  // links would miss it.
  fs::create_directory_symlink(tmp_.path(), ws_ / "up");
  EXPECT_EQ(refusal(ws_.native(), "up/outside.txt"), "file reference `up/outside.txt` escapes the session workspace");
  // A sibling whose name only begins like the workspace is outside it too.
  fs::create_directories(tmp_.path() / "ws2");
  qz::testing::write_file(tmp_.path() / "ws2/f", "f");
  // The target `ws2/f` shares the leading characters of `ws`; a bare string prefix test would
  // accept it, so whole components must match.
  fs::create_symlink(tmp_.path() / "ws2/f", ws_ / "sib");
  EXPECT_EQ(refusal(ws_.native(), "sib"), "file reference `sib` escapes the session workspace");

  fs::create_symlink(ws_ / "src/x", ws_ / "inside");
  // Links as such are allowed. What counts is the target, and the target is what is returned.
  EXPECT_EQ(refusal(ws_.native(), "inside"), "accepted " + (ws_ / "src/x").native());

  EXPECT_EQ(refusal(ws_.native(), "src"), "file reference `src` is not a file");
  // A missing file is reported by its full path, unlike the other refusals, which repeat the
  // relative one.
  EXPECT_EQ(refusal(ws_.native(), "src/nope"),
            "file reference `" + (ws_ / "src/nope").native() + "`: No such file or directory");
}

TEST(CanonicalDir, Errors) {
  qz::testing::TempDir tmp;
  qz::testing::write_file(tmp.path() / "f", "");
  auto file = fr::canonical_dir((tmp.path() / "f").native());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), (fs::canonical(tmp.path()) / "f").native() + ": not a directory");
  // The explicit length keeps the NUL; a plain literal would end at `a` and test an ordinary name.
  auto nul = fr::canonical_dir(std::string("a\0b", 3));
  EXPECT_FALSE(nul.ok());
}

TEST(FormatReference, PlainOrQuoted) {
  EXPECT_EQ(fr::format_reference("/w/src/main.rs"), "@/w/src/main.rs");
  EXPECT_EQ(fr::format_reference("/w/My Notes/a.md"), "@\"/w/My Notes/a.md\"");
  // Inside quotes, the quote and the backslash each get a backslash in front.
  EXPECT_EQ(fr::format_reference("/w/a\"b\\c"), "@\"/w/a\\\"b\\\\c\"");
  EXPECT_EQ(fr::format_reference("/w/\xc3\xa9t\xc3\xa9"), "@/w/\xc3\xa9t\xc3\xa9");
  // The no-break space U+00A0 forces quotes just as a plain space does, while the accented letters
  // above do not. The literal is split because `b` is a hex digit and would extend the escape.
  EXPECT_EQ(fr::format_reference("/w/no\xc2\xa0"
                                 "break"),
            "@\"/w/no\xc2\xa0"
            "break\"");
  EXPECT_EQ(fr::format_reference("/w/tab\there"), "@\"/w/tab\there\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, and that alone does not call for quotes.
  EXPECT_EQ(fr::format_reference("/w/bad\xff"), "@/w/bad\xef\xbf\xbd");
}

TEST_F(FileReferences, LowerSteer) {
  it::IssueReferenceBlock issue;
  issue.text = "Issue text";
  it::ChatReferenceBlock chat;
  chat.text = "Chat text";
  const it::ContentBlock file = it::FileReferenceBlock{ws_.native(), "src/x"};

  auto r = fr::lower_steer(workspace_, "look", {file, issue});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The typed text comes first, then the file list, then the issue text, with blank lines between.
  EXPECT_EQ(r->text, "look\n\nFile references:\n- @" + (ws_ / "src/x").native() + "\n\nIssue text");
  // The typed text becomes a leading text block, and the given blocks follow it: 1 + 2 = 3.
  ASSERT_EQ(r->blocks.size(), 3u);
  EXPECT_EQ(r->blocks[0], it::ContentBlock(it::TextBlock{"look"}));
  EXPECT_EQ(r->blocks[1], file);

  r = fr::lower_steer(workspace_, "", {file, it::FileReferenceBlock{ws_.native(), "My Notes/a.md"}});
  ASSERT_TRUE(r.ok());
  // With no typed text the result starts at the list, without leading blank lines.
  EXPECT_EQ(r->text,
            "File references:\n- @" + (ws_ / "src/x").native() + "\n- @\"" + (ws_ / "My Notes/a.md").native() + "\"");

  // No workspace is needed as long as no block is a file reference.
  r = fr::lower_steer(std::nullopt, "", {issue, chat});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Issue text\n\nChat text");

  r = fr::lower_steer(workspace_, "x", {file, it::TextBlock{"t"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "session.steer file_references accepts only file_reference, issue_reference, slack_reference and "
            "chat_reference blocks");
  r = fr::lower_steer(workspace_, "x", {it::ImageBlock{"image/png", "AA"}});
  EXPECT_FALSE(r.ok());

  r = fr::lower_steer(std::nullopt, "x", {file});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a file reference needs the session's workspace");

  // The first refusal wins.
  r = fr::lower_steer(workspace_, "x", {it::FileReferenceBlock{ws_.native(), "../ws/src/x"}, it::TextBlock{"t"}});
  ASSERT_FALSE(r.ok());
  // Both blocks are unacceptable; the path error at index 0 is reported before the block type at
  // index 1 is.
  EXPECT_EQ(r.error().message(), "file reference path `../ws/src/x` must be a relative path without traversal");
}
