/*
 * Pins down how a worktree's setup is read and applied: the accepted TOML subset, glob matching,
 * copying ignored files, cloning folders and building the environment. The parsing and glob tests
 * work on strings alone, while the rest use a temporary repository with a worktree folder beside
 * it. Loading and cloning return an optional inside a result, so success can still be empty: no
 * setup found in the first case, cloned without a remark in the second. Error and skip texts are
 * compared literally, so rewording one means changing it here too.
 */
#include "core/worktree/setup.hpp"

#include "core/git/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::worktree_setup;
using qz::testing::sh;
using qz::testing::write;

TEST(SetupFile, ParsesTheSubset) {
  // One input mixes CRLF, both quote styles, trailing commas, an array over several lines with a
  // comment inside, and a # within quotes that has to stay part of the value.
  auto s = parse("# comment\r\n"
                 "copy = [\".env\", 'config/*.json',]\n"
                 "clone = [\n"
                 "  \"node_modules\", # deps\n"
                 "  'vendor'\n"
                 "]\n"
                 "setup = \"make # not a comment\"\n"
                 "teardown = '   '\n"
                 "ports = +1000\n");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->copy, (std::vector<std::string>{".env", "config/*.json"}));
  EXPECT_EQ(s->clone, (std::vector<std::string>{"node_modules", "vendor"}));
  EXPECT_EQ(s->setup, "make # not a comment");
  // A command of blanks only counts as not set.
  EXPECT_FALSE(s->teardown.has_value());
  // A leading plus is accepted and 1000 is the largest allowed value; 1001 is refused in the next
  // test.
  EXPECT_EQ(s->ports, 1000);
  // Double quotes decode \t into a tab, while single quotes keep the backslash and the letter.
  EXPECT_EQ(parse("setup = \"a\\tb\"")->setup, "a\tb");
  EXPECT_EQ(parse("setup = 'a\\tb'")->setup, "a\\tb");
  // An unknown escape such as \z and a lone backslash at the end are kept as they are.
  EXPECT_EQ(unescape("q\\\"\\\\x\\z\\"), "q\"\\x\\z\\");
}

TEST(SetupFile, ErrorsNameTheKeysLine) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"\n\n[table]", "line 3: tables are not supported; keys sit at the top level"},
           {"copy", "line 1: expected `key = value`"},
           {"ports = 1001", "line 1: `ports` must be at most 1000"},
           {"ports = \"3\"", "line 1: `ports` must be an integer: invalid digit or number out of range in `\"3\"`"},
           {"ports = -1", "line 1: `ports` must be an integer: invalid digit or number out of range in `-1`"},
           {"name = 'x'", "line 1: unknown key `name` (copy, clone, setup, teardown, ports)"},
           {"setup = make", "line 1: `setup`: expected a quoted string, got `make`"},
           {"\ncopy = [\n 'a'\n 'b'\n]", "line 2: `copy`: expected `,` between array items at `'b'`"},
           {"clone = [a]", "line 1: `clone`: expected a quoted string at `a`"},
           {"copy = ['a]", "line 1: `copy`: unterminated string in array"},
           {"copy = 'a'", "line 1: `copy`: expected an array of strings, got `'a'`"},
       }) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Zero is a valid count and is kept as 0, not treated as unset.
  EXPECT_EQ(parse("ports = 0")->ports, 0);
}

TEST(SetupFile, Globs) {
  struct Case {
    std::string pattern, path;
    bool hit;
  };
  for (const auto& c : std::vector<Case>{
           {".env", "apps/web/.env", true},
           {"/.env", ".env", true},
           {"/.env", "apps/.env", false},
           {"./.env", ".env", true},
           {"./.env", "a/.env", false},
           {"config/*.json", "config/a.json", true},
           {"config/*.json", "config/x/a.json", false},
           {"config/**/*.json", "config/x/a.json", true},
           {"config/**/*.json", "config/a.json", true},
           {"**/.env", "a/b/.env", true},
           {"**", "any/thing", true},
           {"node_modules", "node_modules/x.js", false},
           {"node_modules/**", "node_modules/a/x.js", true},
           {"?.txt", "ab.txt", false},
           {"?.txt", "a.txt", true},
           {"*.ENV", "a.env", false},
           {"./", "a", false},
       }) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.hit) << c.pattern << " vs " << c.path;
  }
}

class SetupOps : public qz::testing::GitTest {};

TEST_F(SetupOps, LoadFallsBackToIncludeFileAndRejectsBrokenSetup) {
  // With neither file present load succeeds with an empty optional, so a missing setup is not an
  // error.
  EXPECT_FALSE(load(repo)->has_value());
  // Comment and blank lines are dropped and the spaces around .env trimmed.
  write(repo / ".worktreeinclude", "# secrets\n .env \n\n");
  auto inc = load(repo);
  ASSERT_TRUE(inc.ok() && inc->has_value());
  EXPECT_TRUE((*inc)->from_include);
  EXPECT_EQ((*inc)->copy, std::vector<std::string>{".env"});
  // A worktree.toml that is not UTF-8 is passed over and the include file still applies.
  write(repo / ".quillory/worktree.toml", "\xff\xfe");
  EXPECT_TRUE((*load(repo))->from_include);
  // Text that can be read but not parsed is an error, even though the include file is there to
  // fall back on.
  write(repo / ".quillory/worktree.toml", "ports = 2\nbad");
  auto broken = load(repo);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string(),
            "reading " + (repo / ".quillory/worktree.toml").native() + ": line 2: expected `key = value`");
}

TEST_F(SetupOps, CopiesOnlyMatchingIgnoredRegularFiles) {
  auto wt = tmp / "wt";
  fs::create_directories(wt);
  EXPECT_TRUE(copy_ignored(repo, wt, {})->empty());
  // `link` is ignored and also named in the patterns below, so only its being a symbolic link
  // keeps it out.
  write(repo / ".gitignore", ".env\n*.local\nlink\n");
  write(repo / ".env", "SECRET=1\n");
  write(repo / "apps/web/.env", "B=2\n");
  write(repo / "x.local", "x");
  fs::create_symlink(repo / ".env", repo / "link");
  // An unusual mode, so a copy that fell back to default permissions would show.
  sh(repo, "chmod 0751 .env");
  auto copied = copy_ignored(repo, wt, {"**/.env", "link"});
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(*copied, (std::vector<std::string>{".env", "apps/web/.env"}));
  EXPECT_EQ(qz::testing::read_file(wt / "apps/web/.env"), "B=2\n");
  EXPECT_EQ(fs::status(wt / ".env").permissions() & fs::perms::all, static_cast<fs::perms>(0751));
  EXPECT_FALSE(fs::exists(wt / "x.local"));
  // symlink_status looks at the link itself; a plain exists would follow it and miss one whose
  // target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "link")));
}

TEST_F(SetupOps, AnIgnoredFileWhoseNameIsNotUtf8IsCopiedUnderItsName) {
  auto wt = tmp / "wt";
  fs::create_directories(wt);
  write(repo / ".gitignore", "*.env\n");
  write(repo / "\xff.env", "X=1\n");
  auto copied = copy_ignored(repo, wt, {"*.env"});
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  // The reported name carries U+FFFD for the invalid byte, while the file on disk keeps the raw
  // byte. The returned list is therefore for display and cannot always be used as paths.
  EXPECT_EQ(*copied, (std::vector<std::string>{"\uFFFD.env"}));
  EXPECT_EQ(qz::testing::read_file(wt / "\xff.env"), "X=1\n");
}

TEST_F(SetupOps, LinksTheWorktreeTracksCarryNoCopyOutOfIt) {
  // The worktree holds another branch, where .env is a link to a file outside and cfg a link to a folder
  // outside: the main checkout's ignored files must not be written through them.
  auto wt = tmp / "wt";
  auto outside = tmp / "outside";
  fs::create_directories(wt);
  fs::create_directories(outside / "dir");
  write(outside / "victim.txt", "mine\n");
  fs::create_symlink(outside / "victim.txt", wt / ".env");
  fs::create_symlink(outside / "dir", wt / "cfg");
  write(repo / ".gitignore", ".env\ncfg/\nkeep.env\n");
  write(repo / ".env", "SECRET=1\n");
  write(repo / "cfg/local.env", "SECRET=2\n");
  write(repo / "keep.env", "K=3\n");
  // Three ignored files match. Two would pass through a link, .env as the file itself and
  // cfg/local.env through its folder, and are left out without an error, so keep.env is still
  // copied.
  auto copied = copy_ignored(repo, wt, {"**/*.env", ".env"});
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(*copied, (std::vector<std::string>{"keep.env"}));
  EXPECT_EQ(qz::testing::read_file(outside / "victim.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(outside / "dir/local.env"));
  // The link is also not replaced by a regular file, so what the worktree's branch holds stays as
  // it was.
  EXPECT_TRUE(fs::is_symlink(wt / ".env"));

  fs::create_directories(repo / "cfg/deps/x");
  // cfg in the worktree points to outside/dir, so the clone would land in outside/dir/deps. The
  // refusal comes back as a skip reason, not as an error.
  EXPECT_EQ(*clone_dir(repo, wt, "cfg/deps"), "cfg/deps: a folder on its way is a symbolic link in the worktree");
  EXPECT_FALSE(fs::exists(outside / "dir/deps"));
}

TEST_F(SetupOps, CloneEntriesAndEnvironment) {
  auto wt = tmp / "wt";
  fs::create_directories(wt);
  // Leaving the repository is an error, while a source that is missing or a target that exists
  // only gives a skip reason.
  auto out = clone_dir(repo, wt, "../up");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "clone entry `../up` must be a path inside the repo");
  EXPECT_EQ(*clone_dir(repo, wt, "/a.txt/"), "/a.txt/: not in the main checkout");
  fs::create_directories(repo / "deps/x");
  // An empty folder is enough to count as present. It has to be removed again before the real
  // clone below.
  fs::create_directories(wt / "deps");
  EXPECT_EQ(*clone_dir(repo, wt, "deps"), "deps: already in the worktree");
  fs::remove(wt / "deps");
  // Slashes at both ends are accepted and the entry is taken from the repository root, but
  // messages repeat it as written.
  auto r = clone_dir(repo, wt, "/deps/");
  ASSERT_TRUE(r.ok());
  // Either cloned, or skipped with cp's reason on a file system without copy-on-write; never copied.
  if (r->has_value()) {
    EXPECT_TRUE((*r)->starts_with("/deps/: copy-on-write clone not available here (")) << **r;
    // A skipped clone must not leave a partly made folder behind.
    EXPECT_FALSE(fs::exists(wt / "deps"));
  } else {
    EXPECT_TRUE(fs::is_directory(wt / "deps/x"));
  }

  using Env = std::vector<std::pair<std::string, std::string>>;
  // The name is the last path component, and this path need not exist. Pairs are compared in
  // order. Without a port both port variables are absent, not empty.
  EXPECT_EQ(env_for("/w/chat-1", 4100),
            (Env{{"QUIL_WORKTREE", "chat-1"}, {"PORT", "4100"}, {"QUIL_PORT_BASE", "4100"}}));
  EXPECT_EQ(env_for("/w/chat-1", std::nullopt), (Env{{"QUIL_WORKTREE", "chat-1"}}));
}

}  // namespace
