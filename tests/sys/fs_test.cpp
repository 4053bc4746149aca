#include "sys/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace {

using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;
namespace fsys = std::filesystem;

mode_t mode_of(const fsys::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WritePrivate, ModeIsExactly0600WhateverTheUmaskAndPreviousMode) {
  TempDir dir;
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
    UmaskGuard g(mask);
    auto p = dir / ("f" + std::to_string(mask));
    write_file(p, "a much longer old content");
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(qz::sys::write_private(p, "new").ok());
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << mask;
    auto fresh = dir / ("fresh" + std::to_string(mask));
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
  for ([[maybe_unused]] auto& e : fsys::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1);
}

TEST(WritePrivate, ThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
  TempDir dir;
  write_file(dir / "target", "old");
  ::chmod((dir / "target").c_str(), 0644);
  fsys::create_symlink("target", dir / "link");
  ASSERT_TRUE(qz::sys::write_private(dir / "link", "fresh").ok());
  EXPECT_TRUE(fsys::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "fresh");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
}

// An interrupted rewrite must never leave the identity files truncated: readers see old or new bytes.
TEST(WritePrivate, ReplacesAtomicallyForAnOpenReader) {
  TempDir dir;
  auto p = dir / "p2p.key";
  ASSERT_TRUE(qz::sys::write_private(p, "old-secret").ok());
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qz::sys::write_private(p, "new-secret!").ok());
  char buf[32] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf), "old-secret");  // the old file was replaced, not truncated under the reader
  ::close(fd);
  EXPECT_EQ(read_file(p), "new-secret!");
}

TEST(WritePrivate, Failures) {
  TempDir dir;
  auto missing = qz::sys::write_private(dir / "no" / "such", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  auto nul = qz::sys::write_private(fsys::path(std::string("a\0b", 3)), "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().os_error(), EINVAL);
}

TEST(PrivateDir, CreatedExactly0700AndExistingOneUntouched) {
  TempDir dir;
  UmaskGuard g(0);
  ASSERT_TRUE(qz::sys::create_private_dir(dir / "d").ok());
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
  ::chmod((dir / "d").c_str(), 0750);
  auto again = qz::sys::create_private_dir(dir / "d");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_error(), EEXIST);
  EXPECT_EQ(mode_of(dir / "d"), 0750u);
  EXPECT_EQ(qz::sys::create_private_dir(dir / "x" / "y").error().os_error(), ENOENT);
}

TEST(SetExecutable, Exactly0755) {
  TempDir dir;
  UmaskGuard g(0777);
  write_file(dir / "bin", "#!/bin/sh\n");
  ::chmod((dir / "bin").c_str(), 0600);
  ASSERT_TRUE(qz::sys::set_executable(dir / "bin").ok());
  EXPECT_EQ(mode_of(dir / "bin"), 0755u);
}

TEST(Lock, SecondOpenSeesItHeldUntilTheFirstCloses) {
  TempDir dir;
  auto p = dir / "qz.lock";
  int a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(*qz::sys::try_lock_exclusive(a));
  EXPECT_FALSE(*qz::sys::try_lock_exclusive(b));
  ::close(a);
  EXPECT_TRUE(*qz::sys::try_lock_exclusive(b));
  ::close(b);
  EXPECT_FALSE(qz::sys::try_lock_exclusive(-1).ok());
}

TEST(FileId, DanglingLinkHardLinkAndZeroByte) {
  TempDir dir;
  fsys::create_symlink("nowhere", dir / "dangling");
  EXPECT_TRUE(qz::sys::file_id(dir / "dangling").has_value());
  EXPECT_FALSE(qz::sys::followed_file_id(dir / "dangling").has_value());

  write_file(dir / "a", "x");
  fsys::create_hard_link(dir / "a", dir / "b");
  fsys::create_symlink("a", dir / "s");
  EXPECT_EQ(qz::sys::file_id(dir / "a"), qz::sys::file_id(dir / "b"));
  EXPECT_NE(qz::sys::file_id(dir / "s"), qz::sys::file_id(dir / "a"));
  EXPECT_EQ(qz::sys::followed_file_id(dir / "s"), qz::sys::file_id(dir / "a"));
  EXPECT_FALSE(qz::sys::file_id(fsys::path(std::string("a\0", 2))).has_value());
}

TEST(OsString, CopiesBytesUnchanged) {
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
  EXPECT_EQ(qz::sys::read_file(dir.path()).error().os_error(), EISDIR);
}

}  // namespace
