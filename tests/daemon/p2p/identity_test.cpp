// The machine's identity key in p2p.key: creation, the forms it accepts, and corrupt files left alone.

#include <gtest/gtest.h>

#include <regex>

#include "common/temp_dir.hpp"
#include "daemon/p2p/identity.hpp"

namespace qz {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A missing file, even under directories that don't exist yet, loads as success with an empty
// optional, so callers can tell "no key yet" from a failed read. Creation then has to make both
// directory levels itself.
TEST(P2pIdentity, CreatedOnceThenLoaded) {
  TempDir dir;
  const auto data = dir / "nested" / "data";
  auto none = p2p::load_secret(data);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto made = p2p::load_or_create_secret(data);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string file = read_file(data / "p2p.key");
  EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{64}")));  // no line feed
  EXPECT_EQ(file_mode(data / "p2p.key"), 0600u);
  EXPECT_TRUE(std::regex_match(made->endpoint_id(), std::regex("[0-9a-f]{64}")));
  // Two hex digits per byte, so these 10 characters are the first five bytes of the public key.
  EXPECT_EQ(made->short_id(), made->endpoint_id().substr(0, 10));

  auto again = p2p::load_or_create_secret(data);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, made->public_key);
  // Unchanged content shows that the second call loaded the stored seed instead of generating
  // another.
  EXPECT_EQ(read_file(data / "p2p.key"), file);
}

TEST(P2pIdentity, KnownSeedGivesItsPublicKey) {
  // RFC 8032's first test vector.
  TempDir dir;
  // The file holds the 32-byte seed, while the endpoint id is the public key derived from it.
  // Upper-case digits and a final line feed are accepted.
  write_file(dir / "p2p.key", "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60\n");
  auto key = p2p::load_secret(dir.path());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->endpoint_id(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The same seed in mixed case, with blanks on both sides, must give the same id.
  write_file(dir / "p2p.key", "  9d61b19deffd5a60ba844af492ec2cc44449C5697B326919703BAC031CAE7F60 \t");
  EXPECT_EQ((*p2p::load_secret(dir.path()))->endpoint_id(), (*key)->endpoint_id());
}

TEST(P2pIdentity, BlankFileIsReplaced) {
  TempDir dir;
  // Whitespace alone counts as no key, not as a corrupt one, so creation may overwrite it.
  write_file(dir / "p2p.key", " \n\t ");
  auto none = p2p::load_secret(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto made = p2p::load_or_create_secret(dir.path());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(read_file(dir / "p2p.key").size(), 64u);
}

TEST(P2pIdentity, CorruptFilesAreErrorsAndKept) {
  struct Case {
    std::string content;
    std::string cause;
  };
  // The length is checked in bytes: 62 digits plus a two-byte UTF-8 character make 64, which
  // passes that check and fails on the digits.
  const Case cases[] = {
      {std::string(63, 'a'), "expected 64 hex chars, got 63"},
      {std::string(65, 'a'), "expected 64 hex chars, got 65"},
      {std::string(63, 'a') + "g", "bad hex"},
      {std::string(62, 'a') + "\xc3\xa9", "bad hex"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "p2p.key", c.content);
    const std::string expected = "corrupt p2p key file " + (dir / "p2p.key").native() + ": " + c.cause;
    auto loaded = p2p::load_secret(dir.path());
    ASSERT_FALSE(loaded.ok()) << c.content;
    EXPECT_EQ(loaded.error().to_string(), expected);
    // Creation must fail here too: a fresh key would silently give the machine another identity.
    auto created = p2p::load_or_create_secret(dir.path());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().to_string(), expected);
    EXPECT_EQ(read_file(dir / "p2p.key"), c.content);
  }
}

TEST(P2pIdentity, UnreadableAndUnwritable) {
  TempDir dir;
  // A directory under the key's name exists but can't be read as a file, even by root, whom
  // permission bits wouldn't stop.
  std::filesystem::create_directory(dir / "p2p.key");
  auto unreadable = p2p::load_secret(dir.path());
  ASSERT_FALSE(unreadable.ok());
  // rfind from position 0 is a prefix test; the system's own error text after it stays unchecked.
  EXPECT_EQ(unreadable.error().to_string().rfind("reading " + (dir / "p2p.key").native() + ": ", 0), 0u);

  write_file(dir / "blocker", "a file where the data dir would go");
  // A regular file as a parent makes creating the directory fail.
  auto blocked = p2p::load_or_create_secret(dir / "blocker" / "data");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string().rfind("creating data dir " + (dir / "blocker" / "data").native() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace qz
