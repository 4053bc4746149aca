// The SSH server's answers to what OpenSSH's programs cannot be made to send on demand, driven through
// libssh's client side over a raw `ssh.open` connection: refused authentication methods and their limit,
// plain keys and certificates, refused requests, signals, the process limit, and a closed channel's process group.

#include <libssh/libssh.h>

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/ssh/ssh_fixture.hpp"

namespace qz::testing {
namespace {

// One SSH client session over a fresh `ssh.open` connection.
struct Client {
  ssh_session s = nullptr;
  int fd = -1;

  explicit Client(const std::filesystem::path& socket) {
    fd = connect_unix(socket);
    if (fd < 0 || !send_all(fd, R"({"id":1,"method":"ssh.open"})"
                                "\n"))
      return;
    auto reply = read_line(fd);
    if (!reply || reply->find("\"result\"") == std::string::npos) return;
    s = ssh_new();
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    ssh_options_set(s, SSH_OPTIONS_HOST, "qz");
    ssh_options_set(s, SSH_OPTIONS_USER, "");
    if (ssh_connect(s) != SSH_OK) {
      ssh_free(s);
      s = nullptr;
    }
  }
  ~Client() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
  bool ready() const { return s != nullptr; }
};

struct Chan {
  ssh_channel c;
  explicit Chan(ssh_session s) : c(ssh_channel_new(s)) {}
  ~Chan() {
    if (c) ssh_channel_free(c);
  }
  std::string read_all(int is_stderr = 0) {
    std::string out;
    char buf[4096];
    int n;
    while ((n = ssh_channel_read(c, buf, sizeof buf, is_stderr)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(SshProtocol, NoneIsAcceptedAndRefusedMethodsEndTheConnectionAfterTen) {
  SshWorld world;
  Client ok(world.data() / "qz.sock");
  ASSERT_TRUE(ok.ready());
  EXPECT_EQ(ssh_userauth_none(ok.s, nullptr), SSH_AUTH_SUCCESS);

  Client pw(world.data() / "qz.sock");
  ASSERT_TRUE(pw.ready());
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ssh_userauth_password(pw.s, i % 2 ? "alice" : "bob", "secret"), SSH_AUTH_DENIED) << i;
    // Passwords and keyboard-interactive are never offered.
    EXPECT_EQ(ssh_userauth_list(pw.s, nullptr) & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE), 0);
  }
  // The eleventh request ends the connection: the stream reaches its end.
  ssh_set_blocking(pw.s, 0);
  EXPECT_NE(ssh_userauth_none(pw.s, nullptr), SSH_AUTH_SUCCESS);
  bool ended = false;
  char buf[4096];
  for (int i = 0; i < 6000 && !ended; ++i) {
    pollfd p{pw.fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::read(pw.fd, buf, sizeof buf);
    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(world.log_shows("too many authentication failures"));
}

TEST(SshProtocol, AnyPlainKeyIsAcceptedAndCertificatesAreNot) {
  SshWorld world;
  // A key the machine has never seen: asked about first, then signed with.
  Client plain(world.data() / "qz.sock");
  ASSERT_TRUE(plain.ready());
  ssh_key fresh = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &fresh), SSH_OK);
  ssh_key fresh_pub = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(fresh, &fresh_pub), SSH_OK);
  EXPECT_EQ(ssh_userauth_try_publickey(plain.s, "anyone", fresh_pub), SSH_AUTH_SUCCESS);
  EXPECT_EQ(ssh_userauth_publickey(plain.s, "anyone", fresh), SSH_AUTH_SUCCESS);
  ssh_key_free(fresh_pub);
  ssh_key_free(fresh);
  Chan works(plain.s);
  ASSERT_EQ(ssh_channel_open_session(works.c), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(works.c, "echo by-key"), SSH_OK);
  EXPECT_EQ(works.read_all(), "by-key\n");

  // An OpenSSH certificate signed by a made-up authority is refused; the connection stays open for "none".
  const auto ca = world.dir() / "ca", user = world.dir() / "user";
  for (const auto& key : {ca, user}) {
    RunSpec gen;
    gen.program = "/usr/bin/ssh-keygen";
    gen.args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()};
    ASSERT_EQ(run_program(gen).status, 0);
  }
  RunSpec sign;
  sign.program = "/usr/bin/ssh-keygen";
  sign.args = {"-q", "-s", ca.string(), "-I", "tester", "-n", "tester", (user.string() + ".pub")};
  auto signed_ = run_program(sign);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  Client cert(world.data() / "qz.sock");
  ASSERT_TRUE(cert.ready());
  ssh_key priv = nullptr, certificate = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(user.c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
  ASSERT_EQ(ssh_pki_import_cert_file((user.string() + "-cert.pub").c_str(), &certificate), SSH_OK);
  ASSERT_EQ(ssh_pki_copy_cert_to_privkey(certificate, priv), SSH_OK);
  EXPECT_EQ(ssh_userauth_publickey(cert.s, "tester", priv), SSH_AUTH_DENIED);
  EXPECT_NE(ssh_userauth_list(cert.s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY, 0);
  EXPECT_EQ(ssh_userauth_none(cert.s, nullptr), SSH_AUTH_SUCCESS);
  ssh_key_free(certificate);
  ssh_key_free(priv);
}

// Input the server holds back while a slow process's queues are full is all read before the input's end,
// even when the client has sent its end meanwhile.
TEST(SshProtocol, InputHeldBackForASlowReaderReachesItBeforeItsEnd) {
  SshWorld world;
  Client cl(world.data() / "qz.sock");
  ASSERT_TRUE(cl.ready());
  ASSERT_EQ(ssh_userauth_none(cl.s, nullptr), SSH_AUTH_SUCCESS);
  Chan ch(cl.s);
  ASSERT_EQ(ssh_channel_open_session(ch.c), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch.c, "sleep 3; wc -c"), SSH_OK);
  // The first pieces fill the pipe to the process, many small ones then the queue to the pipe by their
  // count, the next megabyte the server's queue by size; what follows stays with the server (within the
  // client's window), then the end comes.
  std::size_t sent = 0;
  auto write_all = [&](const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size(); off += 32768) {
      const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(32768, bytes.size() - off));
      const int n = ssh_channel_write(ch.c, bytes.data() + off, len);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(write_all(std::string(256 << 10, 'p')));
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(write_all("x"));
  ASSERT_TRUE(write_all(std::string((1u << 20) + 500'000, 'y')));
  ASSERT_EQ(ssh_channel_send_eof(ch.c), SSH_OK);
  EXPECT_EQ(ch.read_all(), std::to_string(sent) + "\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch.c), 0);
}

TEST(SshProtocol, RequestsAreAnsweredAsTheServerOffersThem) {
  SshWorld world;
  Client cl(world.data() / "qz.sock");
  ASSERT_TRUE(cl.ready());
  ASSERT_EQ(ssh_userauth_none(cl.s, nullptr), SSH_AUTH_SUCCESS);
  {
    Chan ch(cl.s);
    ASSERT_EQ(ssh_channel_open_session(ch.c), SSH_OK);
    EXPECT_EQ(ssh_channel_request_subsystem(ch.c, "SFTP"), SSH_ERROR);
    EXPECT_EQ(ssh_channel_request_subsystem(ch.c, "sftp-extra"), SSH_ERROR);
    EXPECT_EQ(ssh_channel_request_x11(ch.c, 0, "MIT-MAGIC-COOKIE-1", "00", 0), SSH_ERROR);
    EXPECT_EQ(ssh_channel_request_env(ch.c, "QZ_ONE", "first"), SSH_OK);
    EXPECT_EQ(ssh_channel_request_env(ch.c, "QZ_ONE", "second"), SSH_OK);
    EXPECT_EQ(ssh_channel_request_env(ch.c, "LC_ALL", "C"), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(ch.c, "echo $QZ_ONE $LC_ALL"), SSH_OK);
    EXPECT_EQ(ch.read_all(), "second C\n");
    EXPECT_EQ(ssh_channel_get_exit_status(ch.c), 0);
  }
  {
    // The second pty request wins; a window change resizes the running terminal.
    Chan ch(cl.s);
    ASSERT_EQ(ssh_channel_open_session(ch.c), SSH_OK);
    ASSERT_EQ(ssh_channel_request_pty_size(ch.c, "vt100", 90, 30), SSH_OK);
    ASSERT_EQ(ssh_channel_request_pty_size(ch.c, "dumb", 0, 0), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(ch.c, "echo $TERM; stty size; read x; stty size"), SSH_OK);
    std::string seen;
    char buf[1024];
    while (seen.find("24 80") == std::string::npos) {
      int n = ssh_channel_read(ch.c, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("dumb"), std::string::npos) << seen;
    ASSERT_EQ(ssh_channel_change_pty_size(ch.c, 5000, 1), SSH_OK);
    ssh_channel_write(ch.c, "\n", 1);
    seen += ch.read_all();
    EXPECT_NE(seen.find("2 1000"), std::string::npos) << seen;
  }
  {
    Chan ch(cl.s);
    ASSERT_EQ(ssh_channel_open_session(ch.c), SSH_OK);
    ASSERT_EQ(
        ssh_channel_request_exec(ch.c, "trap 'echo got-usr2; exit 5' USR2; echo ready; while :; do sleep 1; done"),
        SSH_OK);
    char buf[64];
    ASSERT_GT(ssh_channel_read(ch.c, buf, sizeof buf, 0), 0);
    EXPECT_EQ(ssh_channel_request_send_signal(ch.c, "WINCH"), SSH_OK);  // unknown here: nothing is sent
    EXPECT_EQ(ssh_channel_request_send_signal(ch.c, "USR2"), SSH_OK);
    EXPECT_EQ(ch.read_all(), "got-usr2\n");
    EXPECT_EQ(ssh_channel_get_exit_status(ch.c), 5);
  }
}

TEST(SshProtocol, TheSixtyFifthProcessIsRefusedAndAClosedChannelEndsItsGroup) {
  SshWorld world;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Chan>> running;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<Client>(world.data() / "qz.sock"));
    ASSERT_TRUE(clients.back()->ready());
    ASSERT_EQ(ssh_userauth_none(clients.back()->s, nullptr), SSH_AUTH_SUCCESS);
    for (int i = 0; i < 16; ++i) {
      running.push_back(std::make_unique<Chan>(clients.back()->s));
      ASSERT_EQ(ssh_channel_open_session(running.back()->c), SSH_OK);
      ASSERT_EQ(ssh_channel_request_exec(running.back()->c, "echo $$; exec sleep 300"), SSH_OK);
    }
  }
  std::vector<int> pids;
  for (auto& r : running) {
    char buf[32];
    int n = ssh_channel_read(r->c, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    pids.push_back(std::stoi(std::string(buf, static_cast<std::size_t>(n))));
  }
  Chan extra(clients[0]->s);
  ASSERT_EQ(ssh_channel_open_session(extra.c), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(extra.c, "echo never"), SSH_OK);
  EXPECT_EQ(extra.read_all(), "");
  EXPECT_EQ(extra.read_all(1), "qz: too many processes started over SSH on this machine (limit 64)\r\n");
  EXPECT_EQ(ssh_channel_get_exit_status(extra.c), 127);

  // Closing a channel ends its process's group and gives its place back.
  ssh_channel_close(running.front()->c);
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pids.front()));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  Chan next(clients[1]->s);
  ASSERT_EQ(ssh_channel_open_session(next.c), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(next.c, "echo admitted"), SSH_OK);
  EXPECT_EQ(next.read_all(), "admitted\n");
}

}  // namespace
}  // namespace qz::testing
