/*
 * Runs the file helpers of qz::sys on real files in temporary folders and checks content, exact
 * mode, os error and leftover directory entries afterwards. Most mode checks go through mode_of,
 * and UmaskGuard changes the umask for the length of a scope. The umask is state of the whole
 * process, so the test that builds nested folders hands its body to in_child_with_umask instead
 * and gets its failures back as text. Many tests repeat one body over several umasks or both
 * Durability values, since the outcome has to be the same for each.
 */
#include "sys/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"

namespace {

using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;
namespace fsys = std::filesystem;

// stat follows symbolic links, so for a link this is the mode of its target. The mask 07777 keeps
// the setuid, setgid and sticky bits too, so a comparison with 0600u also fails if one of those is
// set.
mode_t mode_of(const fsys::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// umask sets the new mask and returns the previous one in a single call, which the destructor puts
// back, also when an ASSERT leaves the test early. While a guard lives, everything the process
// creates is masked, the test's own helper files included.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WritePrivate, ModeIsExactly0600WhateverTheUmaskAndPreviousMode) {
  TempDir dir;
  // Mask 0 removes nothing, 077 removes the rights of group and others, and 0777 removes all: a
  // file created with 0600 would start as 0600 & ~0777 = 0, so the mode can't come from the create
  // call alone.
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
    UmaskGuard g(mask);
    // to_string writes the mask in decimal, so the three rounds use f0, f63 and f511 and don't
    // meet each other's files.
    auto p = dir / ("f" + std::to_string(mask));
    // The old content is longer than the new, so an overwrite that didn't truncate would leave a
    // tail for the read below to find. The chmod isn't subject to the umask, so each round starts
    // from 0644.
    write_file(p, "a much longer old content");
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(qz::sys::write_private(p, "new").ok());
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << mask;
    auto fresh = dir / ("fresh" + std::to_string(mask));
    // The length 5 is given because the first byte is zero: built from the bare literal, the
    // string would be empty.
    ASSERT_TRUE(qz::sys::write_private(fresh, std::string("\0bin\xff", 5)).ok());
    EXPECT_EQ(read_file(fresh), std::string("\0bin\xff", 5));
    EXPECT_EQ(mode_of(fresh), 0600u);
  }
}

TEST(WritePrivate, EmptyContentAndNoTemporaryLeftBehind) {
  TempDir dir;
  ASSERT_TRUE(qz::sys::write_private(dir / "e", "").ok());
  EXPECT_EQ(fsys::file_size(dir / "e"), 0u);
  EXPECT_EQ(mode_of(dir / "e"), 0600u);
  int n = 0;
  // The iterator leaves out "." and "..", so a count of 1 means that "e" is the only entry.
  for ([[maybe_unused]] auto& e : fsys::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1);
}

TEST(WritePrivate, ThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
  TempDir dir;
  write_file(dir / "target", "old");
  ::chmod((dir / "target").c_str(), 0644);
  // The link text is relative and resolves against the folder of the link. A rename onto the
  // link's own name would turn it into a regular file, which the is_symlink check would catch, and
  // would leave "old" in the target.
  fsys::create_symlink("target", dir / "link");
  ASSERT_TRUE(qz::sys::write_private(dir / "link", "fresh").ok());
  EXPECT_TRUE(fsys::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "fresh");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
}

// An interrupted rewrite must never leave the identity files truncated: readers see old or new bytes. A
// cached write skips only the syncs: it replaces the file the same way.
TEST(WritePrivate, ReplacesAtomicallyForAnOpenReader) {
  using qz::sys::Durability;
  for (Durability durability : {Durability::synced, Durability::cached}) {
    SCOPED_TRACE(durability == Durability::synced ? "synced" : "cached");
    TempDir dir;
    auto p = dir / "p2p.key";
    ASSERT_TRUE(qz::sys::write_private(p, "old-secret", durability).ok());
    ::chmod(p.c_str(), 0644);
    // This descriptor stays bound to the file that had the name when it was opened. After a
    // replacement by rename it still reads the old file, while a rewrite in place would show
    // through it.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qz::sys::write_private(p, "new-secret!", durability).ok());
    char buf[32] = {};
    // "old-secret" has 10 bytes and "new-secret!" has 11, so the count alone tells the two files
    // apart. The zeroed buffer ends the text for the string made from it below.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf), "old-secret");  // the old file was replaced, not truncated under the reader
    ::close(fd);
    EXPECT_EQ(read_file(p), "new-secret!");
    EXPECT_EQ(mode_of(p), 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fsys::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
}

// Only the name is replaced, by either way: another hard link keeps the old file, and a folder at the name
// is refused and left as it was, with no temporary file behind.
TEST(WritePrivate, ReplacesOnlyTheNameOfAFileAndRefusesAFolder) {
  using qz::sys::Durability;
  for (Durability durability : {Durability::synced, Durability::cached}) {
    SCOPED_TRACE(durability == Durability::synced ? "synced" : "cached");
    TempDir dir;
    write_file(dir / "boot.json", "old");
    // Both names now lead to one file. A write into that file would change what "other" reads; a
    // new file put at the name "boot.json" leaves it alone.
    ASSERT_EQ(::link((dir / "boot.json").c_str(), (dir / "other").c_str()), 0);
    ASSERT_TRUE(qz::sys::write_private(dir / "boot.json", "new", durability).ok());
    EXPECT_EQ(read_file(dir / "boot.json"), "new");
    EXPECT_EQ(read_file(dir / "other"), "old");

    fsys::create_directory(dir / "folder");
    write_file(dir / "folder" / "inside", "kept");
    auto refused = qz::sys::write_private(dir / "folder", "x", durability);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(fsys::is_directory(dir / "folder"));
    EXPECT_EQ(read_file(dir / "folder" / "inside"), "kept");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fsys::directory_iterator(dir.path())) ++entries;
    // The three are boot.json, other and folder. The iterator doesn't descend, so "inside" isn't
    // counted.
    EXPECT_EQ(entries, 3) << "a temporary file was left behind";
  }
}

TEST(WritePrivate, Failures) {
  TempDir dir;
  // The parent "no" doesn't exist and isn't created on the way: the caller gets ENOENT.
  auto missing = qz::sys::write_private(dir / "no" / "such", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  // A system call would end this path at its zero byte and act on "a" in the working directory.
  // EINVAL shows that the path is refused rather than cut short.
  auto nul = qz::sys::write_private(fsys::path(std::string("a\0b", 3)), "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().os_error(), EINVAL);
}

// A new file in place: exactly 0600 whatever the umask, and nothing of what already has the name changes
// (a file, a link, even a dangling one: no link is followed to create its target).
TEST(CreatePrivate, MakesOnlyANewFileAndLeavesWhateverIsThere) {
  TempDir dir;
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
    UmaskGuard g(mask);
    auto p = dir / ("new" + std::to_string(mask));
    auto made = qz::sys::create_private(p, std::string("\0summary\xff", 9));
    // The result has two layers: ok() says that no error occurred, and the value says whether this
    // call made the file.
    ASSERT_TRUE(made.ok() && *made) << "umask " << mask;
    EXPECT_EQ(read_file(p), std::string("\0summary\xff", 9));
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << mask;
  }
  write_file(dir / "kept", "old");
  // "link" leads to a file that exists and "dangling" to none, so following either would show: in
  // the bytes of "kept", or in a new file "nowhere".
  fsys::create_symlink("kept", dir / "link");
  fsys::create_symlink("nowhere", dir / "dangling");
  for (const char* name : {"kept", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto made = qz::sys::create_private(dir / name, "new");
    ASSERT_TRUE(made.ok());
    // A name already taken isn't an error here but a plain false, unlike the missing parent folder
    // below.
    EXPECT_FALSE(*made);
  }
  EXPECT_EQ(read_file(dir / "kept"), "old");
  EXPECT_TRUE(fsys::is_symlink(dir / "link"));
  EXPECT_FALSE(fsys::exists(dir / "nowhere"));
  auto missing = qz::sys::create_private(dir / "no" / "such", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

// A new file named only once whole: its bytes and exactly its mode whatever the umask, no other name left in
// the folder, and nothing of what already has the name changes (no link is followed to make its target).
TEST(PlaceNewFile, NamesOnlyAWholeNewFileAndLeavesWhateverIsThere) {
  TempDir dir;
  // The modes are reached from both sides: 0600 under 0777 would be 0 if only the create call set
  // it, and 0400 gives a file its owner can't reopen for writing, so the bytes have to go in by
  // another way than a later open.
  struct Case {
    mode_t mode, mask;
  } cases[] = {{0400, 0}, {0600, 077}, {0600, 0777}, {0644, 022}};
  for (const auto& c : cases) {
    // Both numbers come out in decimal: the case {0600, 077} is traced as "mode 384 umask 63".
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " umask " + std::to_string(c.mask));
    TempDir folder;  // made before the umask, which would take the owner's own rights to it
    UmaskGuard g(c.mask);
    auto p = folder / "new";
    auto placed = qz::sys::place_new_file(p, std::string("\0object\xff", 8), c.mode);
    ASSERT_TRUE(placed.ok()) << placed.error().to_string();
    // The skip returns from the whole test, so the checks of names already taken aren't run on
    // such a file system either. The guard still restores the umask on the way out.
    if (*placed == qz::sys::Placed::unsupported) GTEST_SKIP() << "no unnamed files on this file system";
    EXPECT_EQ(*placed, qz::sys::Placed::placed);
    EXPECT_EQ(read_file(p), std::string("\0object\xff", 8));
    EXPECT_EQ(mode_of(p), c.mode);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fsys::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
  }
  write_file(dir / "kept", "old");
  fsys::create_symlink("kept", dir / "link");
  fsys::create_symlink("nowhere", dir / "dangling");
  for (const char* name : {"kept", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto placed = qz::sys::place_new_file(dir / name, "new", 0600);
    ASSERT_TRUE(placed.ok());
    // As with create_private, a taken name is a successful result with its own value, not an
    // error.
    EXPECT_EQ(*placed, qz::sys::Placed::exists);
  }
  EXPECT_EQ(read_file(dir / "kept"), "old");
  EXPECT_TRUE(fsys::is_symlink(dir / "link"));
  EXPECT_FALSE(fsys::exists(dir / "nowhere"));
  auto missing = qz::sys::place_new_file(dir / "no" / "such", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(PrivateDir, CreatedExactly0700AndExistingOneUntouched) {
  TempDir dir;
  // With no umask to hide behind, a folder requested with more than 0700 would show the extra
  // bits.
  UmaskGuard g(0);
  ASSERT_TRUE(qz::sys::create_private_dir(dir / "d").ok());
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
  ::chmod((dir / "d").c_str(), 0750);
  // An existing folder is reported as EEXIST and isn't narrowed, so its 0750 stays. Contrast
  // create_private_dirs, which accepts a folder that is already there.
  auto again = qz::sys::create_private_dir(dir / "d");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_error(), EEXIST);
  EXPECT_EQ(mode_of(dir / "d"), 0750u);
  // Only the last component is made: with "x" missing, "x/y" fails and no parent is created for
  // it.
  EXPECT_EQ(qz::sys::create_private_dir(dir / "x" / "y").error().os_error(), ENOENT);
}

// Folders 0700 and files 0600 under the usual umask 022 and under 0277, which would leave a file unwritable.
TEST(PrivatePaths, NewFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t(022), mode_t(0277), mode_t(0)}) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The body collects its complaints in a string and returns it, because a gtest expectation
    // that failed in a child process would be recorded only in that process. An empty string means
    // that all went well.
    std::string failures = qz::testing::in_child_with_umask(mask, [&] {
      std::string out;
      const auto deep = dir / "a" / "b" / "c";
      if (auto r = qz::sys::create_private_dirs(deep); !r.ok()) return r.error().to_string();
      // Under 0277 a folder requested as 0700 starts as 0700 & ~0277 = 0500, which an ordinary
      // owner can't create entries in. Each level therefore needs its mode put right before the
      // next one is made.
      for (const auto& d : {dir / "a", dir / "a" / "b", deep}) out += qz::testing::expect_mode(d, 0700);
      out += qz::testing::expect_mode(dir.path(), 0755);  // an existing ancestor keeps its mode
      if (!qz::sys::create_private_dirs(deep).ok()) out += "an existing folder failed\n";
      // The flags carry no O_CREAT, yet the absent file is created: they give only the kind of
      // access. Under 0277 a file made with 0600 would start as 0400, so its mode needs setting as
      // well.
      auto fd = qz::sys::open_private(deep / "f", O_WRONLY | O_APPEND);
      if (!fd.ok()) return out + fd.error().to_string();
      if (::write(fd->get(), "x", 1) != 1) out += "write failed\n";
      fd->reset();
      out += qz::testing::expect_mode(deep / "f", 0600);
      return out;
    });
    // std::oct makes the message print the mask the way it is written above, as 22, 277 or 0.
    EXPECT_EQ(failures, "") << "umask " << std::oct << mask;
  }
}

TEST(PrivatePaths, ExistingFilesAreNarrowedAndFailuresNameThePath) {
  TempDir dir;
  write_file(dir / "old", "kept");
  ::chmod((dir / "old").c_str(), 0644);
  // Opening for reading only is enough to narrow an existing file from 0644 to 0600, and its bytes
  // stay.
  auto fd = qz::sys::open_private(dir / "old", O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().to_string();
  fd->reset();
  EXPECT_EQ(mode_of(dir / "old"), 0600u);
  EXPECT_EQ(read_file(dir / "old"), "kept");

  write_file(dir / "left", "");
  ::chmod((dir / "left").c_str(), 0664);
  ASSERT_TRUE(qz::sys::restrict_if_present(dir / "left").ok());
  EXPECT_EQ(mode_of(dir / "left"), 0600u);
  // An absent file leaves nothing to restrict and counts as success, so callers needn't look
  // first.
  EXPECT_TRUE(qz::sys::restrict_if_present(dir / "absent").ok());

  write_file(dir / "plain", "x");
  // A regular file stands where a folder is needed, so the failure is ENOTDIR, and the message has
  // to carry the path at which it happened.
  auto blocked = qz::sys::create_private_dirs(dir / "plain" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().os_error(), ENOTDIR);
  EXPECT_NE(blocked.error().to_string().find((dir / "plain").native()), std::string::npos);
  EXPECT_EQ(qz::sys::open_private(dir / "none" / "f", O_RDONLY).error().os_error(), ENOENT);
  EXPECT_EQ(qz::sys::create_private_dirs(fsys::path(std::string("a\0b", 3))).error().os_error(), EINVAL);
}

TEST(SetExecutable, Exactly0755) {
  TempDir dir;
  // chmod ignores the umask, whereas a mode derived from it would lose every bit under 0777.
  UmaskGuard g(0777);
  write_file(dir / "bin", "#!/bin/sh\n");
  ::chmod((dir / "bin").c_str(), 0600);
  ASSERT_TRUE(qz::sys::set_executable(dir / "bin").ok());
  EXPECT_EQ(mode_of(dir / "bin"), 0755u);
}

TEST(Lock, SecondOpenSeesItHeldUntilTheFirstCloses) {
  TempDir dir;
  auto p = dir / "qz.lock";
  // Two separate opens give two open file descriptions. The lock has to belong to the description,
  // as flock's does: a classic fcntl record lock belongs to the process, and the second attempt
  // below would succeed within the same one.
  int a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(*qz::sys::try_lock_exclusive(a));
  // A lock held elsewhere is a successful result with the value false. An error is kept for calls
  // that can't work, such as the descriptor -1 at the end.
  EXPECT_FALSE(*qz::sys::try_lock_exclusive(b));
  ::close(a);
  // Closing the first descriptor gave up its lock, so the second takes it without being opened
  // again.
  EXPECT_TRUE(*qz::sys::try_lock_exclusive(b));
  ::close(b);
  EXPECT_FALSE(qz::sys::try_lock_exclusive(-1).ok());
}

TEST(FileId, DanglingLinkHardLinkAndZeroByte) {
  TempDir dir;
  fsys::create_symlink("nowhere", dir / "dangling");
  // file_id looks at the link itself, so a dangling link has an id. followed_file_id goes on to
  // the target and finds none.
  EXPECT_TRUE(qz::sys::file_id(dir / "dangling").has_value());
  EXPECT_FALSE(qz::sys::followed_file_id(dir / "dangling").has_value());

  write_file(dir / "a", "x");
  fsys::create_hard_link(dir / "a", dir / "b");
  fsys::create_symlink("a", dir / "s");
  // Hard links are two names of one file and share its id, while the symbolic link is a file of
  // its own until it is followed.
  EXPECT_EQ(qz::sys::file_id(dir / "a"), qz::sys::file_id(dir / "b"));
  EXPECT_NE(qz::sys::file_id(dir / "s"), qz::sys::file_id(dir / "a"));
  EXPECT_EQ(qz::sys::followed_file_id(dir / "s"), qz::sys::file_id(dir / "a"));
  // The path is "a" plus a zero byte. Cut at the zero it would name another file, so no id is
  // given.
  EXPECT_FALSE(qz::sys::file_id(fsys::path(std::string("a\0", 2))).has_value());
}

TEST(OsString, CopiesBytesUnchanged) {
  // The three bytes hold a zero and 0xff, which never occurs in valid UTF-8, so neither a C string
  // copy nor a text conversion would return them unchanged.
  std::string raw("\xff\0z", 3);
  EXPECT_EQ(qz::sys::os_string_from_bytes(raw), raw);
  EXPECT_EQ(qz::sys::os_string_from_bytes(""), "");
}

}  // namespace

namespace {

TEST(ReadFile, ContentOrTheOsError) {
  qz::testing::TempDir dir;
  qz::testing::write_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(*qz::sys::read_file(dir / "f"), std::string("a\0b", 3));
  EXPECT_EQ(qz::sys::read_file(dir / "none").error().os_error(), ENOENT);
  // On Linux a folder can be opened for reading and only the read fails, so this covers an error
  // that comes after a successful open.
  EXPECT_EQ(qz::sys::read_file(dir.path()).error().os_error(), EISDIR);
}

// The regular-file reader stops at a short read: files around and across its 16 KiB buffer come back whole.
TEST(ReadFile, ARegularFileComesBackWholeAtAnySize) {
  qz::testing::TempDir dir;
  // 16383 is one short of the buffer, 16384 fills it exactly so that the end shows only at the
  // next read, and 40000 takes two full buffers and 7232 bytes more.
  for (std::size_t size : {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, std::size_t{40000}}) {
    std::string bytes(size, 'x');
    // Every 97th byte gets a value from its position (0, 97, 194, then 291 % 251 = 40), so a block
    // lost, repeated or swapped shows in the comparison.
    for (std::size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>(i % 251);
    qz::testing::write_file(dir / "f", bytes);
    EXPECT_EQ(*qz::sys::read_regular_file(dir / "f"), bytes) << size;
    EXPECT_EQ(*qz::sys::read_own_regular_file(dir / "f"), bytes) << size;
  }
  EXPECT_EQ(qz::sys::read_regular_file(dir / "none").error().os_error(), ENOENT);
  EXPECT_EQ(qz::sys::read_own_regular_file(dir / "none").error().os_error(), ENOENT);
}

// Only a path strictly below the folder is named within it; a sibling that merely starts with its name, the
// folder itself and a folder that couldn't be opened take the path whole, and reads come back the same.
TEST(FolderAt, NamesOnlyWhatIsBelowTheFolder) {
  qz::testing::TempDir dir;
  fsys::create_directories(dir / "sessions" / "s-1");
  fsys::create_directories(dir / "sessionsX");
  qz::testing::write_file(dir / "sessions" / "s-1" / "f", "below");
  qz::testing::write_file(dir / "sessionsX" / "f", "beside");

  // The folder is given with and without a trailing slash, and both have to name the paths below
  // it alike.
  for (const std::string folder : {(dir / "sessions").string(), (dir / "sessions").string() + "/"}) {
    const qz::sys::FolderAt at{fsys::path(folder)};
    struct Case {
      fsys::path path;
      bool within;
    };
    for (const Case& c : {Case{dir / "sessions" / "s-1" / "f", true}, Case{dir / "sessionsX" / "f", false},
                          Case{dir / "sessions", false}, Case{dir / "sessions/", false}}) {
      const auto named = at.name_of(c.path);
      // AT_FDCWD is the value with which the openat family resolves a path as open does. Any other
      // value here is the folder's own descriptor, and the name is then relative to it, such as
      // "s-1/f".
      EXPECT_EQ(named.dir != AT_FDCWD, c.within) << folder << " " << c.path;
      EXPECT_EQ(std::string(named.name), c.within ? "s-1/f" : c.path.native()) << folder << " " << c.path;
    }
    EXPECT_EQ(*qz::sys::read_own_regular_file(dir / "sessions" / "s-1" / "f", at), "below");
    EXPECT_EQ(*qz::sys::read_own_regular_file(dir / "sessionsX" / "f", at), "beside");
    EXPECT_EQ(qz::sys::read_own_regular_file(dir / "sessions" / "none", at).error().os_error(), ENOENT);
  }

  // Construction doesn't report that the folder is missing. Like a default FolderAt, the object
  // then hands out whole paths, so the read below still works.
  const qz::sys::FolderAt missing{dir / "gone"};
  EXPECT_EQ(missing.name_of(dir / "gone" / "f").dir, AT_FDCWD);
  EXPECT_EQ(qz::sys::FolderAt().name_of(dir / "sessions" / "s-1" / "f").dir, AT_FDCWD);
  EXPECT_EQ(*qz::sys::read_own_regular_file(dir / "sessions" / "s-1" / "f", missing), "below");
}

}  // namespace
