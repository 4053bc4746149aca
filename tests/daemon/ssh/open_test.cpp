// `ssh.open` and `ssh.status` on raw connections to `qz serve`: the limit of 16 SSH connections, the terminal
// switch, the host key file, and peers that misbehave after the upgrade without harming the daemon.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/ssh/ssh_fixture.hpp"

namespace qz::testing {
namespace {

using nlohmann::json;

struct Raw {
  int fd = -1;
  explicit Raw(const std::filesystem::path& socket) : fd(connect_unix(socket)) {}
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  json call(const std::string& method) {
    if (!send_all(fd, R"({"id":1,"method":")" + method + "\"}\n")) return {};
    auto line = read_line(fd);
    return line ? json::parse(*line, nullptr, false) : json();
  }
};

json refusal(std::int64_t code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

TEST(SshOpen, TheSeventeenthConnectionIsRefusedUntilOneEnds) {
  SshWorld world;
  const auto socket = world.data() / "qz.sock";
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Raw>(socket));
    ASSERT_EQ(held.back()->call("ssh.open")["result"], (json{{"ok", true}})) << i;
  }
  Raw extra(socket);
  auto refused = extra.call("ssh.open");
  EXPECT_EQ(refused["error"], refusal(-32000, "too many SSH connections on this gateway (limit 16)"));
  // A refused open leaves the connection an ordinary one.
  EXPECT_EQ(extra.call("ssh.status")["result"], (json{{"available", true}}));

  held.pop_back();  // its SSH connection ends, and its slot comes back
  bool opened = false;
  for (int i = 0; i < 2000 && !opened; ++i) {
    Raw again(socket);
    auto answer = again.call("ssh.open");
    opened = answer.contains("result");
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(opened);
}

TEST(SshOpen, TerminalsSwitchedOffRefuseSshAndSayWhy) {
  SshWorld world({"--no-terminal"});
  Raw c(world.data() / "qz.sock");
  const std::string off = "the terminal is turned off on this gateway (--no-terminal)";
  EXPECT_EQ(c.call("ssh.status")["result"], (json{{"available", false}, {"reason", off}}));
  EXPECT_EQ(c.call("ssh.open")["error"], refusal(-32000, off));
  EXPECT_EQ(c.call("ssh.nothing")["error"], refusal(-32601, "unknown method: ssh.nothing"));
  EXPECT_FALSE(std::filesystem::exists(world.data() / "ssh_host_ed25519_key"));
}

TEST(SshOpen, TheHostKeyIsMadeOnceOwnerOnlyAndKeptAfterwards) {
  SshWorld world;
  const auto key = world.data() / "ssh_host_ed25519_key";
  ASSERT_EQ(world.run("ssh", {"qz", "true"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(key);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::string known = [&] {
    std::ifstream k(world.dir() / "known_hosts");
    return std::string((std::istreambuf_iterator<char>(k)), {});
  }();
  EXPECT_NE(known.find("ssh-ed25519"), std::string::npos);
  // A second connection presents the same key: strict checking against the recorded one passes.
  auto again = world.run("ssh", {"-o", "StrictHostKeyChecking=yes", "qz", "true"});
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST(SshOpen, AHostKeyFileThatIsNotAKeyOrIsOpenToOthersIsRefused) {
  SshWorld world;
  const auto key = world.data() / "ssh_host_ed25519_key";
  {
    std::ofstream out(key);
    out << "not a key\n";
  }
  ::chmod(key.c_str(), 0600);
  Raw c(world.data() / "qz.sock");
  auto refused = c.call("ssh.open");
  EXPECT_EQ(refused["error"]["code"], -32000);
  const std::string message = refused["error"]["message"];
  EXPECT_EQ(message.rfind("SSH host key: reading " + key.string() + ": ", 0), 0u) << message;
  std::ifstream in(key);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not a key\n");
  EXPECT_EQ(c.call("ssh.status")["result"], (json{{"available", true}}));

  // A good key that other users may read is no longer the machine's secret alone.
  std::filesystem::remove(key);
  ASSERT_EQ(world.run("ssh", {"qz", "true"}).status, 0);
  ::chmod(key.c_str(), 0644);
  Raw d(world.data() / "qz.sock");
  const std::string open_message = d.call("ssh.open")["error"]["message"];
  EXPECT_NE(open_message.find("open to other users (mode 0644)"), std::string::npos) << open_message;
}

TEST(SshOpen, PeersThatMisbehaveEndOnlyTheirOwnConnection) {
  SshWorld world;
  const auto socket = world.data() / "qz.sock";
  // The server speaks first, with its identification line.
  Raw garbage(socket);
  ASSERT_TRUE(garbage.call("ssh.open").contains("result"));
  auto ident = read_line(garbage.fd);
  ASSERT_TRUE(ident);
  EXPECT_EQ(*ident, "SSH-2.0-quillory_qz_0.1.1\r");
  send_all(garbage.fd, "SSH-2.0-x\r\n" + std::string(4096, '\x17'));
  char buf[4096];
  while (::read(garbage.fd, buf, sizeof buf) > 0) {}

  // One that stops in the middle of the key exchange holds only its own slot.
  Raw stalled(socket);
  ASSERT_TRUE(stalled.call("ssh.open").contains("result"));
  send_all(stalled.fd, "SSH-2.0-OpenSSH_9.2\r\n");

  auto ok = world.run("ssh", {"qz", "echo still-here"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "still-here\n");
  EXPECT_TRUE(world.log_shows("ssh closed"));
}

}  // namespace
}  // namespace qz::testing
