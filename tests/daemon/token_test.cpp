// `qz token` and the transport token file, through the real executable.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <regex>

#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"
#include "daemon/server/token.hpp"
#include "run_qz.hpp"

namespace qz {
namespace {

using testing::mode_bits;
using testing::read_file;
using testing::run_qz;
using testing::TempDir;

TEST(Token, MintedTokenShapeAndFile) {
  TempDir dir;
  auto token = server::mint_token(dir / "qz.token");
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
  // The 64 digits are two halves of 32, each with a 4 at its index 12 (12, and 32 + 12 = 44),
  // which is where a version 4 UUID written without hyphens has its version digit.
  EXPECT_EQ((*token)[12], '4');
  EXPECT_EQ((*token)[44], '4');
  EXPECT_EQ(read_file(dir / "qz.token"), *token);  // no line feed
  EXPECT_EQ(mode_bits(dir / "qz.token"), 0600);

  // Minting does not create the parent directory, unlike load_or_create_token below; it fails and
  // names the path it could not write.
  auto failed = server::mint_token(dir / "missing" / "qz.token");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("writing " + (dir / "missing" / "qz.token").string()), std::string::npos);
}

TEST(Token, LoadOrCreate) {
  TempDir dir;
  // Two missing levels, so that the mode of the directory in between is checked as well as that of
  // the data dir itself.
  auto data = dir / "a" / "b";
  auto first = server::load_or_create_token(data);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(mode_bits(dir / "a"), 0700);
  EXPECT_EQ(mode_bits(data), 0700);
  // White space after the token is dropped on reading. The unnamed stream closes at the end of the
  // statement, so the bytes are in the file before the next call reads it.
  std::ofstream(data / "qz.token") << *first << "\n  ";
  EXPECT_EQ(*server::load_or_create_token(data), *first);
  // A file holding only white space counts as having no token, and a new one is minted in its
  // place.
  std::ofstream(data / "qz.token") << " \n";
  auto replaced = server::load_or_create_token(data);
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(replaced->size(), 64u);
}

TEST(Token, CommandPrintsRotatesAndRefuses) {
  TempDir dir;
  auto data = (dir / "nested" / "data").string();
  auto first = run_qz({"token", "--data-dir", data});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(mode_bits(dir / "nested"), 0700);
  auto again = run_qz({"token", "--data-dir", data});
  EXPECT_EQ(again.out, first.out);

  // Without a terminal and without --yes nothing changes.
  auto refused = run_qz({"token", "--data-dir", data, "--rotate"}, {}, std::string("rotate\n"));
  // The line "rotate" handed to the run does not count as a confirmation.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_EQ(refused.err,
            "qz token --rotate: refusing to rotate without a terminal to confirm at — re-run with --yes\n");
  // The command prints a line feed that the file does not hold, so one is added before comparing.
  EXPECT_EQ(read_file(std::filesystem::path(data) / "qz.token") + "\n", first.out);

  auto rotated = run_qz({"token", "--data-dir", data, "--rotate", "--yes"});
  EXPECT_EQ(rotated.status, 0);
  EXPECT_NE(rotated.out, first.out);
  EXPECT_EQ(rotated.err, "qz token: rotated. Re-pair every client with the string `qz p2p` now prints.\n");
  // A later plain run prints the new token, which shows that the rotation stored it and did not
  // just print it.
  EXPECT_EQ(run_qz({"token", "--data-dir", data}).out, rotated.out);

  // A rotation into a data dir that does not exist yet creates it owner-only.
  auto fresh = (dir / "x" / "y").string();
  auto created = run_qz({"token", "--data-dir", fresh, "--rotate", "--yes"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(mode_bits(dir / "x"), 0700);
  EXPECT_EQ(mode_bits(fresh), 0700);
}

// A data dir and token made before (by hand, or by an older qz that left them readable) are narrowed by
// every way of reaching the token, as `serve` narrows the data dir; printing keeps the token's bytes.
TEST(Token, AnExistingReadableDataDirAndTokenAreMadePrivate) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after `--data-dir DIR`
    // Whether the run must print the old token; when false, it must print a different one.
    bool same_token;
  };
  const Case cases[] = {
      {"print", {}, true},
      {"rotate", {"--rotate", "--yes"}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directory(data);
    // The mode is set explicitly because the umask could already have narrowed the new directory,
    // and the check below would then prove nothing.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    const std::string old_token(64, 'a');
    std::ofstream(data / "qz.token") << old_token;
    ASSERT_EQ(::chmod((data / "qz.token").c_str(), 0644), 0);

    std::vector<std::string> args = {"token", "--data-dir", data.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ran = run_qz(args);
    ASSERT_EQ(ran.status, 0) << c.name << ": " << ran.err;
    // One comparison serves both cases: printing must give the old token back, and rotating must
    // not.
    EXPECT_EQ(ran.out == old_token + "\n", c.same_token) << c.name << ": " << ran.out;
    EXPECT_EQ(mode_bits(data), 0700) << c.name;
    EXPECT_EQ(mode_bits(data / "qz.token"), 0600) << c.name;
  }

  // The server's own read of the token (`serve --p2p`) narrows them the same way.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Four letters are not the shape of a minted token, yet they come back unchanged: a token
  // already in the file is not held to 64 hex digits.
  std::ofstream(dir / "qz.token") << "kept";
  ASSERT_EQ(::chmod((dir / "qz.token").c_str(), 0644), 0);
  EXPECT_EQ(*server::load_or_create_token(dir.path()), "kept");
  EXPECT_EQ(mode_bits(dir.path()), 0700);
  EXPECT_EQ(mode_bits(dir / "qz.token"), 0600);
}

TEST(Token, RotationWarnsWhenAGatewayServes) {
  TempDir dir;
  // Close-on-exec keeps the qz process started below from inheriting this listening socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (dir / "qz.sock").string();
  // The address starts zeroed and at most its size less one is copied, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough to play the gateway: a client can connect through the backlog without
  // anyone accepting. The socket has to stay open until the command has run.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto ran = run_qz({"token", "--data-dir", dir.path().string(), "--rotate", "--yes"});
  ::close(fd);
  // The gateway's presence brings a warning, not a refusal, so the rotation still succeeds.
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.err.find("qz token: a gateway is serving on this data dir — it is still accepting the old token, and "
                         "will reject the new one, until it is restarted.\n"),
            std::string::npos)
      << ran.err;
}

}  // namespace
}  // namespace qz
