// Skill folders read within their limits, hashed by content, described from SKILL.md, and source lines
// turned into fetch plans.

#include <gtest/gtest.h>

#include "daemon/skills/fetch.hpp"
#include "daemon/skills/files.hpp"
#include "daemon/skills/world.hpp"

namespace qz::skills::testing {
namespace {

// Checks the steps that turn a skill folder or a typed source into data: reading files within
// limits, hashing, front matter, writing, the path and name rules, and planning a fetch. A read
// gives either a file list or a failure text; failure() turns success into "", so one comparison
// serves both outcomes, and files_of() takes the list out for hashing or comparing. Each test that
// touches the disk builds its own World, so none depends on another having run.
std::string failure(const ReadFiles& r) { return read_failure(r) ? *read_failure(r) : ""; }
// Throws std::bad_variant_access if the read failed. The reference points into `r`: passing a
// temporary is fine within one expression, as in hash_files(files_of(read_files(d))), but a
// reference kept from such a call would dangle.
const std::vector<LocalFile>& files_of(const ReadFiles& r) { return std::get<std::vector<LocalFile>>(r); }

TEST(SkillFolders, ReadSkipsMarkersAndLinksAndSortsByPath) {
  World w;
  const fs::path d = w.home() / "s";
  put(d / "SKILL.md", "x");
  put(d / "b/c", "c");
  put(d / "a", "a");
  put(d / ".git/HEAD", "ref");
  put(d / "sub/.DS_Store", "junk");
  put(d / ".quillory-skill", "hash");
  // Dot files in general are kept; .git, .DS_Store and the marker above are left out by their
  // names.
  put(d / ".hidden", "kept");
  // A link is left out without failing the read, and its target never shows up in the list.
  fs::create_symlink("/etc/passwd", d / "outside");
  auto r = read_files(d);
  ASSERT_EQ(failure(r), "");
  std::vector<std::string> paths;
  for (const auto& f : files_of(r)) paths.push_back(f.path);
  // Sorted by byte value, so "." comes before capitals and capitals before small letters. `sub`
  // leaves no trace, since folders are not entries themselves.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "SKILL.md", "a", "b/c"}));
}

TEST(SkillFolders, RefusalsOfReading) {
  World w;
  // Three ways to lack a SKILL.md: one level too deep, in the wrong case, or present just as a
  // link, which reading skips even when its target is a good file.
  const fs::path nested = w.home() / "nested", lower = w.home() / "lower", linked = w.home() / "linked";
  put(nested / "inner/SKILL.md", "x");
  put(lower / "skill.md", "x");
  put(w.home() / "real.md", "x");
  fs::create_directories(linked);
  fs::create_symlink(w.home() / "real.md", linked / "SKILL.md");
  for (const auto& d : {nested, lower, linked})
    EXPECT_EQ(failure(read_files(d)), "no SKILL.md at the top of the folder") << d;
}

TEST(SkillFolders, FileCountAndSizeLimits) {
  World w;
  const fs::path many = w.home() / "many";
  put(many / "SKILL.md", "x");
  // SKILL.md and f1 to f999 make exactly 1000 files, which is still allowed; one-more is the
  // 1001st.
  for (int i = 1; i < 1000; ++i) put(many / ("f" + std::to_string(i)), "");
  EXPECT_EQ(failure(read_files(many)), "");
  put(many / "one-more", "");
  EXPECT_EQ(failure(read_files(many)), "more than 1000 files");

  const fs::path big = w.home() / "big";
  put(big / "SKILL.md", "");
  // SKILL.md is empty, so the blob alone reaches the limit exactly and passes. The single byte
  // written next goes over it, which shows that the limit is on the sum of the files.
  put(big / "blob", std::string(kMaxBytes, 'x'));
  EXPECT_EQ(failure(read_files(big)), "");
  put(big / "SKILL.md", "y");
  EXPECT_EQ(failure(read_files(big)), "bigger than the 8 MB limit");
}

TEST(SkillFolders, HashFollowsContentPathsAndExecutableBitOnly) {
  World w;
  const fs::path d = w.make_skill(w.home() / "s", "s");
  const std::string h0 = hash_files(files_of(read_files(d)));
  // SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(h0.size(), 64u);
  // Neither the time nor a read permission may change the hash, or an untouched copy of a skill
  // would look modified.
  fs::last_write_time(d / "SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::permissions(d / "SKILL.md", fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(hash_files(files_of(read_files(d))), h0);
  // The executable bit does count: the content of run.sh stays the same, yet the hash has to
  // change.
  fs::permissions(d / "scripts/run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  EXPECT_NE(hash_files(files_of(read_files(d))), h0);
  // The empty list hashes as SHA-256 of nothing.
  EXPECT_EQ(hash_files({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SkillFolders, FrontMatter) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string description;
  };
  // A `>` block is folded into one line and its blank line dropped. Quotes around a one-line value
  // are removed, but inside a `|` block they are text. A later empty `name:` cancels the earlier
  // one and leaves no name, not an empty one. The opening --- must be on the first line, though a
  // byte order mark and CRLF line ends are accepted; indented or capitalised keys don't count.
  const std::vector<Case> cases = {
      {"---\nname: \"pdf\"\ndescription: >\n  first part\n\n  second part\nother: x\n---\n", "pdf",
       "first part second part"},
      {"---\nname: a\ndescription: 'quoted'\n---\n", "a", "quoted"},
      {"---\ndescription: |\n  'kept'\n---\n", std::nullopt, "'kept'"},
      {"---\nname: a\nname:\n---\n", std::nullopt, ""},
      {"\n---\nname: a\n---\n", std::nullopt, ""},
      {"\xEF\xBB\xBF---\r\nname: bom\r\ndescription: d\r\n---\r\n", "bom", "d"},
      {"---\n  name: indented\nName: other\n", std::nullopt, ""},
      {"no front matter", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto fm = front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

TEST(SkillFolders, RelativePathsAndWriting) {
  // The last one is built with a length of 3, since from the literal alone the string would end at
  // the NUL and be the valid "a".
  for (std::string bad :
       std::vector<std::string>{"", "/a", "a/", "a//b", "a/../b", ".", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(valid_rel_path(bad)) << bad;
  for (std::string good : {"a", ".hidden/x", "a/b/c"}) EXPECT_TRUE(valid_rel_path(good)) << good;
  World w;
  const fs::path d = w.home() / "out";
  // A false result means success. Neither `out` nor `bin` exists yet, so the folders are made on
  // the way.
  ASSERT_FALSE(write_files(d, {{"SKILL.md", "x", false}, {"bin/run", "y", true}}));
  EXPECT_EQ(qz::testing::file_mode(d / "bin/run"), 0755u);
  EXPECT_EQ(qz::testing::read_file(d / "SKILL.md"), "x");
}

TEST(SkillNames, Rule) {
  // 64 characters is the longest name allowed.
  EXPECT_TRUE(valid_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_name(std::string(65, 'a')));
  // Dots are fine inside a name, as in "a..b", but not at its start.
  for (const char* good : {"-x", "_x", "a..b", "Zeta"}) EXPECT_TRUE(valid_name(good)) << good;
  for (const char* bad : {"", ".x", "a b", "a/b", "é"}) EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(SkillStore, DisplayShowsHomeAsTilde) {
  EXPECT_EQ(display("/home/u", "/home/u/.claude/skills"), "~/.claude/skills");
  EXPECT_EQ(display("/home/u", "/home/u/"), "~/");
  // "/home/user2" begins with the same letters as "/home/u", so the match has to end at a path
  // separator.
  EXPECT_EQ(display("/home/u", "/home/user2/x"), "/home/user2/x");
}

TEST(FetchPlans, SourcesResolveOrAreRefused) {
  World w;
  const fs::path project = w.home() / "proj";
  fs::create_directories(project / "skills");
  put(project / "file.txt", "x");
  const std::vector<fs::path> folders{fs::canonical(project)};
  const std::string usage =
      "paste an https link on github.com or gitlab.com, a GitHub owner/repo or …/tree/<branch>/<folder> link, or a "
      "folder path";
  const std::string gh = "https://github.com/";
  struct Case {
    std::string source;
    // Either a plan or the exact refusal text, in the same form as plan()'s result, so one
    // comparison covers both.
    std::variant<Plan, std::string> want;
  };
  const std::vector<Case> cases = {
      {"acme/tools", Plan(GitPlan{gh + "acme/tools.git", "tools", {}, {}})},
      {" acme/tools.git ", Plan(GitPlan{gh + "acme/tools.git", "tools", {}, {}})},
      {"acme/tools/", usage},
      {"acme/tools/tree/main", usage},
      {gh + "acme/tools/blob/dev/a/b/SKILL.md", Plan(GitPlan{gh + "acme/tools.git", "b", "dev", "a/b"})},
      {gh + "acme/tools/tree/main", Plan(GitPlan{gh + "acme/tools.git", "tools", "main", {}})},
      {"github.com/acme/tools/tree/main/x", Plan(GitPlan{gh + "acme/tools.git", "x", "main", "x"})},
      {gh + "acme/tools/pulls/1", usage},
      {gh + "acme/tools/tree", usage},
      {gh + "acme/tools/tree/main/a/../b", usage},
      {"https://gitlab.com/group/sub/proj.git/",
       Plan(GitPlan{"https://gitlab.com/group/sub/proj.git", "proj", {}, {}})},
      {"https://GitHub.com/acme/tools", Plan(GitPlan{"https://github.com/acme/tools", "tools", {}, {}})},
      {"https://evil.example/acme/tools", usage},
      {"http://github.com/acme/tools", usage},
      {"https://gitlab.com/a/../b", usage},
      {"-acme/tools", usage},
      {"acme /tools", usage},
      {"", usage},
      {"~/proj/skills", Plan(LocalPlan{fs::canonical(project / "skills")})},
      {"~/proj/file.txt", Plan(LocalPlan{fs::canonical(project / "file.txt")})},
      {"~/nowhere", (w.home() / "nowhere").string() + " isn't a folder on this machine"},
      {w.home().string(),
       w.home().string() + " isn't inside a project folder of this machine; open it as a project first"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.source, folders), c.want) << c.source;
}

}  // namespace
}  // namespace qz::skills::testing
