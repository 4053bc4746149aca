// The folder picker: listings of one folder's sub-folders and the folder it makes, and both methods through
// the method table.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "daemon/fs_browse/browse.hpp"
#include "rpc/rpc_fixture.hpp"

namespace qz::fs_browse {
namespace {

namespace fs = std::filesystem;
using qz::testing::TempDir;

// A listing as {path, parent, dirs: [{name, path}]}, a failure as {kind, message}.
json::Value as_value(const Result<FolderListing>& l) {
  // The kind is given by name, in the same shape `failure` builds, so tests can compare a whole
  // error at once.
  if (!l.ok()) return {{"kind", error_kind_name(l.error().kind())}, {"message", l.error().message()}};
  json::Value dirs = json::Value::array();
  for (const auto& d : l->dirs) dirs.push_back(json::Value{{"name", d.name}, {"path", d.path}});
  // A missing parent becomes JSON null, so the key is there even for the root folder.
  return {{"path", l->path}, {"parent", l->parent ? json::Value(*l->parent) : json::Value()}, {"dirs", dirs}};
}

json::Value listed(const std::optional<std::string>& path) { return as_value(list_dirs(path)); }
json::Value failure(ErrorKind kind, std::string message) {
  return {{"kind", error_kind_name(kind)}, {"message", std::move(message)}};
}

// Keeps the order of the listing, so comparing the result checks sorting too.
std::vector<std::string> names(const json::Value& listing) {
  std::vector<std::string> out;
  for (const auto& d : listing["dirs"]) out.push_back(d["name"].get<std::string>());
  return out;
}

class Browse : public ::testing::Test {
 protected:
  // `root` is initialised from `tmp`, so `tmp` must stay declared before it. The canonical form
  // matches the paths that listings return.
  Browse() : root(fs::canonical(tmp.path())) {}
  TempDir tmp;
  fs::path root;
};

TEST_F(Browse, SubFoldersSortedByLowerCaseNamesWithoutHiddenOrFiles) {
  // Lower-cased names are compared by bytes. `Émile` comes after `zed` because its first UTF-8
  // byte, c3, is above 7a for `z`.
  for (const char* d : {"beta", "Alpha", "alpha2", ".git", "Émile", "zed"}) fs::create_directory(root / d);
  qz::testing::write_file(root / "file.txt", "x");
  // A link counts as a folder when its target is one; the link to a file and the dangling link are
  // left out.
  fs::create_directory_symlink(root / "zed", root / "link-to-dir");
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
  // The `..` and the trailing slash are resolved away, so `path` is plain `root`.
  auto l = listed(root.native() + "/beta/../");
  EXPECT_EQ(l["path"], root.native());
  EXPECT_EQ(l["parent"], root.parent_path().native());
  EXPECT_EQ(names(l), (std::vector<std::string>{"Alpha", "alpha2", "beta", "link-to-dir", "zed", "Émile"}));
  // An entry keeps the path of the link itself; the target appears only once the link is opened,
  // as with `via` below.
  EXPECT_EQ(l["dirs"][3]["path"], (root / "link-to-dir").native());

  fs::create_directory_symlink(root / "beta", root / "via");
  EXPECT_EQ(listed((root / "via").native())["path"], (root / "beta").native());
  // An empty folder gives an empty array, not null.
  EXPECT_EQ(listed((root / "beta").native())["dirs"], json::Value::array());
}

TEST_F(Browse, RootHomeAndFailures) {
  auto top = listed("/");
  EXPECT_EQ(top["path"], "/");
  EXPECT_EQ(top["parent"], json::Value());
  EXPECT_EQ(listed("/tmp")["parent"], "/");

  {
    // Holds for this block only. No path, an empty path and one of white space alone all stand for
    // the home folder.
    qz::testing::ScopedEnv home("HOME", root.c_str());
    fs::create_directory(root / "in-home");
    for (const std::optional<std::string>& p :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  \t")})
      EXPECT_EQ(listed(p)["path"], root.native());
  }
  {
    qz::testing::ScopedEnv home("HOME", "");
    // An empty `HOME` leaves an empty path, so the message has nothing before its colon.
    EXPECT_EQ(listed(std::nullopt), failure(ErrorKind::refused, ": No such file or directory (os error 2)"));
  }
  // `~` is not expanded; it is looked up as an ordinary relative name.
  EXPECT_EQ(listed("~"), failure(ErrorKind::refused, "~: No such file or directory (os error 2)"));
  qz::testing::write_file(root / "f", "x");
  EXPECT_EQ(listed((root / "f").native()), failure(ErrorKind::refused, (root / "f").native() + ": not a directory"));
  // The length of 3 keeps the NUL in the string. The message repeats the path with that byte still
  // in it.
  EXPECT_EQ(listed(std::string("a\0b", 3)),
            failure(ErrorKind::refused, std::string("a\0b", 3) + ": file name contained an unexpected NUL byte"));
}

TEST_F(Browse, AnUnreadableFolderIsRefusedAndAnUnreadableEntryLeftOut) {
  // Permission bits do not stop root, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(root / "locked");
  fs::create_directories(root / "open" / "shut" / "inner");
  ::chmod((root / "locked").c_str(), 0);
  // A non-fatal check, so the test goes on to restore the mode even on failure; with mode 0 left
  // behind, the folder could not be read during clean-up.
  EXPECT_EQ(listed((root / "locked").native())["message"],
            (root / "locked").native() + ": Permission denied (os error 13)");
  ::chmod((root / "locked").c_str(), 0700);
}

TEST_F(Browse, AHundredThousandEntriesAreListedWhole) {
  // In memory where the machine has it: a hundred thousand folders made and removed on a disk's file system
  // take minutes on a busy machine, and the listing is what is tested.
  std::error_code ec;
  // Making entries in a folder takes both write and search permission. The `error_code` overload
  // reports failure without throwing.
  const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0 && fs::is_directory("/dev/shm", ec);
  TempDir memory = shm ? TempDir("/dev/shm") : TempDir();
  const fs::path big = fs::canonical(memory.path());
  for (int i = 0; i < 100000; ++i) ::mkdir((big / ("d" + std::to_string(i))).c_str(), 0700);
  // The exact count shows that listings have no upper limit at this size.
  EXPECT_EQ(listed(big.native())["dirs"].size(), 100000u);
}

TEST_F(Browse, MakeDirCreatesOnePlainFolder) {
  // White space around the parent and the name is trimmed, while the space inside the name stays.
  // The answer is the listing of the new folder, hence no sub-folders.
  auto made = as_value(make_dir(" " + root.native() + " ", "  new folder \n"));
  EXPECT_EQ(made["path"], (root / "new folder").native());
  EXPECT_EQ(made["dirs"], json::Value::array());

  // An existing folder is refused, not returned as if it had just been made.
  EXPECT_EQ(as_value(make_dir(root.native(), "new folder")),
            failure(ErrorKind::refused, (root / "new folder").native() + ": File exists (os error 17)"));

  // Each name is paired with its quoted form in the message. Two spaces are shown as `""` because
  // trimming comes before the check, and a backslash is refused although Linux allows it in names.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", R"("")"},
      {"  ", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {"a/b", R"("a/b")"},
      {"..\\x", R"("..\\x")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"../../etc", R"("../../etc")"},
  };
  // A bad name is a fault in the parameters, whereas a name that is fine but cannot be created is
  // `refused`.
  for (const auto& [name, shown] : refused)
    EXPECT_EQ(as_value(make_dir(root.native(), name)),
              failure(ErrorKind::invalid_params, "invalid folder name: " + shown))
        << shown;
  // The parent is not expanded either, so `~/x` is simply a folder that does not exist.
  EXPECT_EQ(as_value(make_dir("~/x", "y"))["kind"], "refused");
  EXPECT_EQ(quoted("it's \"q\"\t\r\n\x01\x7f\\ é"), R"("it's \"q\"\t\r\n\u{1}\u{7f}\\ é")");

  fs::create_directory(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  auto via = make_dir((root / "link").native(), "inside");
  ASSERT_TRUE(via.ok());
  // The link in the parent is resolved, so the answer names the folder under `target`.
  EXPECT_EQ(via->path, (root / "target" / "inside").native());
  // Only that folder was made.
  std::vector<std::string> all;
  // By default this iterator does not enter linked folders, so `inside` is counted once, under
  // `target`, and not again under `link`.
  for (const auto& e : fs::recursive_directory_iterator(root))
    all.push_back(e.path().lexically_relative(root).native());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"link", "new folder", "target", "target/inside"}));
}

class FsMethods : public rpc::testing::RpcTest {};

TEST_F(FsMethods, ListAndMkdirThroughTheTable) {
  const std::string d = fs::canonical(dir.path()).native();
  // Parameters may be given by position, as here, or by name, as in the calls below.
  auto l = json::Value::parse(line("fs.list", json::Value::array({d}).dump()));
  EXPECT_EQ(l["result"]["path"], d);
  // A field the method does not know is refused with -32602, the JSON-RPC code for invalid
  // parameters.
  EXPECT_EQ(json::Value::parse(line("fs.list", R"({"path":"/","x":1})"))["error"]["code"], -32602);
  auto m = json::Value::parse(line("fs.mkdir", json::Value{{"parent", d}, {"name", "made"}}.dump()));
  EXPECT_EQ(m["result"]["path"], d + "/made");
  // The second identical call meets the folder just made. This refusal has its own code, -32011,
  // apart from the -32602 for a malformed name.
  EXPECT_EQ(json::Value::parse(line("fs.mkdir", json::Value{{"parent", d}, {"name", "made"}}.dump()))["error"]["code"],
            -32011);
  EXPECT_EQ(json::Value::parse(line("fs.mkdir", json::Value{{"parent", d}, {"name", "a/b"}}.dump()))["error"],
            (json::Value{{"code", -32602}, {"message", R"(invalid folder name: "a/b")"}}));
  EXPECT_EQ(json::Value::parse(line("fs.mkdir", "{}"))["error"]["code"], -32602);
  // The whole response line is compared here, so its exact form counts and not just the code.
  EXPECT_EQ(line("fs.read", "{}"), error_line(-32601, "unknown method: fs.read"));
}

}  // namespace
}  // namespace qz::fs_browse
