// OpenSSH's own programs against `qz serve`, through `qz ssh-proxy` and a stand-in of the app: commands and
// their exit statuses and signals, a pseudo-terminal shell, large transfers with cat, sftp and scp, loopback
// forwarding, and the end of every process of a connection that drops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "daemon/ssh/ssh_fixture.hpp"

namespace qz::testing {
namespace {

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(OpenSsh, CommandsGiveTheirOutputExitStatusAndSignal) {
  SshWorld world;
  auto ran = world.run("ssh", {"qz", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  EXPECT_EQ(ran.out, "out\n");
  EXPECT_NE(ran.err.find("err\n"), std::string::npos) << ran.err;

  // The client learns of the signal (OpenSSH itself then exits with 255).
  auto killed = world.run("ssh", {"-v", "qz", "kill -TERM $$"});
  EXPECT_EQ(killed.status, 255);
  EXPECT_NE(killed.err.find("rtype exit-signal"), std::string::npos) << killed.err;

  auto quiet = world.run("ssh", {"qz", "true"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
}

TEST(OpenSsh, CatRoundTripsFiftyMegabytes) {
  SshWorld world;
  const std::string data = random_bytes(50u << 20, 7);
  auto ran = world.run("ssh", {"qz", "cat"}, data);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.size(), data.size());
  EXPECT_TRUE(ran.out == data);
}

TEST(OpenSsh, AShellOnAPseudoTerminalTakesTypedCommands) {
  SshWorld world;
  auto ran = world.run("ssh", {"-tt", "qz"}, "stty size; tty; echo typed-$((6*7))\nexit 3\n");
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_NE(ran.out.find("24 80"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("/dev/pts/"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("typed-42"), std::string::npos) << ran.out;
}

TEST(OpenSsh, SftpAndScpCarryAFileBothWays) {
  SshWorld world;
  const auto dir = world.dir();
  std::filesystem::create_directories(dir / "remote");
  const std::string data = random_bytes(50u << 20, 11);
  spill(dir / "up", data);
  spill(dir / "batch", "put " + (dir / "up").string() + " " + (dir / "remote/sftp").string() + "\n" + "ls -l " +
                           (dir / "remote").string() + "\n" + "get " + (dir / "remote/sftp").string() + " " +
                           (dir / "down").string() + "\n");
  auto sftp = world.run("sftp", {"-b", (dir / "batch").string(), "qz"});
  ASSERT_EQ(sftp.status, 0) << sftp.err;
  EXPECT_NE(sftp.out.find("52428800"), std::string::npos) << sftp.out;
  EXPECT_TRUE(slurp(dir / "remote/sftp") == data);
  EXPECT_TRUE(slurp(dir / "down") == data);

  auto up = world.run("scp", {(dir / "up").string(), "qz:" + (dir / "remote/scp").string()});
  ASSERT_EQ(up.status, 0) << up.err;
  auto down = world.run("scp", {"qz:" + (dir / "remote/scp").string(), (dir / "scp-down").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(slurp(dir / "scp-down") == data);
}

// A one-answer HTTP server on 127.0.0.1.
struct HttpOnce {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread serving;
  HttpOnce() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    serving = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      ::close(c);
    });
  }
  ~HttpOnce() {
    ::shutdown(fd, SHUT_RDWR);
    serving.join();
    ::close(fd);
  }
};

TEST(OpenSsh, ForwardingReachesLoopbackAndNothingElse) {
  SshWorld world;
  HttpOnce http;
  auto ran = world.run("ssh", {"-W", "127.0.0.1:" + std::to_string(http.port), "qz"}, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("200 OK"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("hello"), std::string::npos);

  // Refused before any dial: the address is never contacted.
  auto away = world.run("ssh", {"-W", "203.0.113.5:80", "qz"}, "");
  EXPECT_EQ(away.status, 255);
  EXPECT_NE(away.err.find("stdio forwarding failed"), std::string::npos) << away.err;

  auto named = world.run("ssh", {"-W", "example.com:80", "qz"}, "");
  EXPECT_EQ(named.status, 255);
  EXPECT_TRUE(world.log_shows("ssh: direct-tcpip refused: not a loopback address"));
}

// A client's keep-alive probe is a global request like any other: refused. OpenSSH takes any answer as a
// sign of life, so the session goes on.
TEST(OpenSsh, KeepAliveProbesAreAnsweredWithAFailure) {
  SshWorld world;
  auto ran = world.run("ssh", {"-vvv", "-o", "ServerAliveInterval=1", "qz", "sleep 3; echo done"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");
  EXPECT_NE(ran.err.find("receive packet: type 82"), std::string::npos) << ran.err;  // SSH_MSG_REQUEST_FAILURE
  EXPECT_EQ(ran.err.find("receive packet: type 81"), std::string::npos) << ran.err;  // SSH_MSG_REQUEST_SUCCESS
}

// A Unix-domain stream socket listening at `path`, accepting nothing; how many clients are waiting.
struct UnixListener {
  int fd = -1;
  explicit UnixListener(const std::filesystem::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("unix listener");
  }
  ~UnixListener() { ::close(fd); }
  bool called() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Gone: no such process, or a zombie nobody has reaped yet.
bool process_gone(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

bool becomes_gone(int pid) {
  for (int i = 0; i < 6000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// OpenSSH's ssh in the background: its standard input a pipe the test writes to, its output a file.
class SshClient {
 public:
  SshClient(SshWorld& world, std::vector<std::string> args, const std::filesystem::path& out) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all = {"/usr/bin/ssh", "-F", world.config().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("spawning ssh");
  }
  ~SshClient() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  bool type(std::string_view text) { return send_all_fd(input_, text); }

 private:
  static bool send_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  pid_t pid_ = -1;
  int input_ = -1;
};

// An interactive bash at its prompt on a pseudo-terminal ignores SIGTERM. The daemon's end still ends it,
// with SIGKILL after the grace, and the daemon exits by itself; a second signal during that grace ends the
// daemon at once with status 1.
TEST(OpenSsh, TheDaemonStopsWhileAnInteractiveShellThatIgnoresSigtermRuns) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "a second signal" : "one signal");
    TempDir home;
    const auto shell = home.path() / "shell.sh";
    std::ofstream(shell) << "#!/bin/sh\nexec /bin/bash --noprofile --norc\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    SshWorld world({}, {"SHELL=" + shell.string()});
    const auto pid_file = world.dir() / "pid";
    SshClient ssh(world, {"-tt", "qz"}, world.dir() / "out");
    ASSERT_TRUE(ssh.type("echo $$ > " + pid_file.string() + "\n"));
    int bash = 0;
    for (int i = 0; i < 6000 && bash == 0; ++i) {
      const std::string text = slurp(pid_file);
      if (!text.empty() && text.back() == '\n') bash = std::stoi(text);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(bash, 1);

    world.serve().signal(SIGTERM);
    if (second) {
      ASSERT_TRUE(world.log_shows("tearing down sessions"));
      world.serve().signal(SIGTERM);
    }
    const auto status = world.serve().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the daemon is still running:\n" << world.serve().out();
    EXPECT_EQ(*status, second ? 1 : 0) << world.serve().out();
    // Killed by the grace's SIGKILL, or (after the forced exit) by the hang-up of its terminal.
    EXPECT_TRUE(becomes_gone(bash));
  }
}

// OpenSSH forwarding a local socket to a socket on the machine opens a direct-streamlocal channel. The SSH
// library does not pass that open on, so the daemon refuses it at once and its log says why; the local
// client sees its connection closed, and nothing reaches the machine's socket.
TEST(OpenSsh, ForwardingToAUnixSocketIsRefusedAtOnceAndTheLogSaysWhy) {
  SshWorld world;
  const auto remote = world.dir() / "remote.sock", local = world.dir() / "local.sock";
  UnixListener listening(remote);
  SshClient ssh(world, {"-N", "-L", local.string() + ":" + remote.string(), "qz"}, world.dir() / "out");
  int fd = -1;
  for (int i = 0; i < 6000 && fd < 0; ++i) {
    fd = connect_unix(local);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0);
  timeval guard{60, 0};  // only against a hung test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // closed, not timed out
  ::close(fd);
  EXPECT_TRUE(world.log_shows("ssh: channel open refused: this build serves no channel of that type"));
  EXPECT_FALSE(listening.called());
}

TEST(OpenSsh, DroppingTheConnectionEndsItsProcesses) {
  SshWorld world;
  const auto out = world.dir() / "pid";
  std::vector<std::string> args = {"/usr/bin/ssh", "-F", world.config().string(), "qz", "echo $$; exec sleep 300"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t client = -1;
  ASSERT_EQ(::posix_spawn(&client, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  int remote = 0;
  for (int i = 0; i < 6000 && remote == 0; ++i) {
    std::string text = slurp(out);
    if (!text.empty() && text.back() == '\n') remote = std::stoi(text);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(remote, 1);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(remote)));
  ::kill(client, SIGKILL);
  int st;
  ::waitpid(client, &st, 0);
  // The daemon ends the process's group once the connection is gone.
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    std::string stat = slurp("/proc/" + std::to_string(remote) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qz::testing
