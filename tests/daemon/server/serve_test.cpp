// `qz serve` as a process: owner-only files, one daemon per data dir, the socket probe, answers on the
// socket, and the exit on one or two signals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/run_qz.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::run_qz;
using testing::ServeProcess;
using testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A socket file at `path`, listening when asked (bound only otherwise: connections are refused).
int unix_socket_at(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (listening && ::listen(fd, 4) != 0) throw std::runtime_error("listen");
  return fd;
}

// Under a permissive umask, a new nested data dir and an existing open one both end up owner-only, with the
// socket and the lock file 0600; a client is answered; SIGTERM, SIGINT or SIGHUP (its terminal closing) end
// the daemon with status 0 and take the socket (not the lock file) away.
TEST(Serve, OwnerOnlyFilesAnswersAndCleanExit) {
  struct Case {
    const char* name;
    bool existing;
    int signal;
  };
  for (const Case& c :
       {Case{"new nested dir, SIGTERM", false, SIGTERM}, Case{"existing 0755 dir, SIGINT", true, SIGINT},
        Case{"new nested dir, SIGHUP", false, SIGHUP}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = c.existing ? tmp / "data" : tmp.path() / "a" / "b" / "data";
    if (c.existing) {
      fs::create_directory(dir);
      ::chmod(dir.c_str(), 0755);
    }
    ServeProcess daemon(dir, {}, "000");
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "qz.sock"), 0600u);
    EXPECT_EQ(mode_of(dir / "qz.lock"), 0600u);
    EXPECT_EQ(mode_of(dir / "qz.sqlite3"), 0600u);

    int fd = connect_unix(dir / "qz.sock");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange_line(fd, R"({"id":1,"method":"x"})"),
              R"({"id":1,"error":{"code":-32601,"message":"unknown method: x"}})");
    ::close(fd);

    daemon.signal(c.signal);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "qz.sock")));
    EXPECT_TRUE(fs::exists(dir / "qz.lock"));
    std::string out = daemon.out();
    EXPECT_NE(out.find("INFO qz::server: qz serve listening socket=" + (dir / "qz.sock").string() + " host="),
              std::string::npos)
        << out;
    auto listening = out.find("qz serve listening");
    auto received = out.find("INFO qz::server: shutdown signal received, tearing down sessions");
    auto torn = out.find("INFO qz::server: qz serve: sessions torn down");
    auto exiting = out.find("INFO qz::server: qz serve exiting cleanly");
    EXPECT_TRUE(listening < received && received < torn && torn < exiting && exiting != std::string::npos) << out;
    EXPECT_EQ(daemon.err(), "");
  }
}

// The gateway's own methods, driven through a running daemon's socket: exact key orders, the
// settings they change, and the errors of bad parameters, unbuilt areas and requests without an id.
TEST(Serve, RouterMethodsAnswerOverTheSocket) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  ServeProcess daemon(dir);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  int fd = connect_unix(dir / "qz.sock");
  ASSERT_GE(fd, 0);

  std::string hello = exchange_line(fd, R"({"id":1,"method":"hello","params":[1,2]})");
  EXPECT_TRUE(hello.starts_with(R"({"id":1,"result":{"protocol":1,"gateway_version":")")) << hello;
  EXPECT_NE(hello.find(R"(","gateway_platform":"linux-)"), std::string::npos) << hello;
  EXPECT_NE(hello.find(R"(","host":")"), std::string::npos) << hello;

  struct Case {
    const char* request;
    std::string reply;
  };
  const std::string keep_awake_never = R"({"mode":"never","holding":false,"running":0,"reason":null,"on_battery":)";
  const Case cases[] = {
      {R"({"id":2,"method":"approval.pending","params":"ignored"})", R"({"id":2,"result":{"pending":[]}})"},
      {R"({"id":3,"method":"approval.respond","params":{"approval_id":"a-1","decision":{"type":"deny"}}})",
       R"({"id":3,"error":{"code":-32001,"message":"no pending approval a-1"}})"},
      {R"({"id":4,"method":"approval.respond","params":{"approval_id":"a-1"}})",
       R"({"id":4,"error":{"code":-32602,"message":"invalid params: missing field `decision`"}})"},
      {R"({"id":5,"method":"system.set_telemetry","params":[false]})",
       R"({"id":5,"result":{"telemetry":{"crash_reports":false,"sending":false}}})"},
      {R"({"id":6,"method":"system.set_keep_awake","params":{"mode":"sometimes"}})",
       R"({"id":6,"error":{"code":-32602,"message":"invalid params: unknown variant `sometimes`, expected one of `while_agents_run`, `always`, `never`"}})"},
      {R"({"id":7,"method":"session.nope"})",
       R"({"id":7,"error":{"code":-32601,"message":"unknown method: session.nope"}})"},
      {R"({"id":8,"method":"auth","params":{"token":"t"}})",
       R"({"id":8,"error":{"code":-32601,"message":"unknown method: auth"}})"},
      {R"({"method":"hello"})",
       R"({"id":null,"error":{"code":-32600,"message":"invalid request: missing field `id` at line 1 column 18"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_line(fd, c.request), c.reply) << c.request;

  std::string never = exchange_line(fd, R"({"id":9,"method":"system.set_keep_awake","params":{"mode":"never"}})");
  EXPECT_TRUE(never.starts_with(R"({"id":9,"result":{"keep_awake":)" + keep_awake_never)) << never;

  // The status reflects both changes, keys in their order.
  std::string status = exchange_line(fd, R"({"id":10,"method":"system.status"})");
  EXPECT_TRUE(status.starts_with(R"({"id":10,"result":{"active_turns":0,"p2p":false,"keep_awake":)" + keep_awake_never))
      << status;
  EXPECT_TRUE(status.ends_with(R"(,"telemetry":{"crash_reports":false,"sending":false}}})")) << status;

  // The port table lists the user's listening ports, whatever else runs on the machine: the one this test
  // listens on is among them, as another program's.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const unsigned own_port = ntohs(addr.sin_port);
  std::string ports = exchange_line(fd, R"({"id":11,"method":"port.list","params":{"wait_ms":0}})");
  ::close(listener);
  EXPECT_TRUE(ports.starts_with(R"({"id":11,"result":{"rev":)")) << ports;
  auto listed = json::parse(ports);
  ASSERT_TRUE(listed.ok()) << ports;
  const json::Value& rows = (*listed)["result"]["ports"];
  ASSERT_TRUE(rows.is_array()) << ports;
  const json::Value* own = nullptr;
  for (const auto& row : rows)
    if (row["port"] == own_port) own = &row;
  ASSERT_NE(own, nullptr) << ports;
  EXPECT_EQ((*own)["pid"], ::getpid()) << ports;
  EXPECT_EQ((*own)["addrs"], json::Value::array({"127.0.0.1"})) << ports;
  EXPECT_EQ((*own)["reachable"], true) << ports;
  EXPECT_EQ((*own)["kind"], "other") << ports;
  EXPECT_EQ((*own)["session_id"], nullptr) << ports;
  ::close(fd);

  // The mode was stored: a restarted daemon starts in it.
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(), 0) << daemon.err();
  ServeProcess again(dir);
  ASSERT_TRUE(again.wait_listening()) << again.out() << again.err();
  fd = connect_unix(dir / "qz.sock");
  ASSERT_GE(fd, 0);
  status = exchange_line(fd, R"({"id":1,"method":"system.status"})");
  EXPECT_NE(status.find(R"("keep_awake":{"mode":"never")"), std::string::npos) << status;
  ::close(fd);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

// The daemon's resident memory in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A connection that waits for its client's next request holds no read or write buffer: hundreds of idle
// clients cost the daemon a few MiB (a buffer pair each would be about 80 KiB a connection).
TEST(Serve, IdleConnectionsCostTheDaemonLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep allocations of their own around every one";
#endif
  TempDir tmp;
  ServeProcess daemon(tmp / "data");
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const std::string hello = R"({"id":1,"method":"hello"})";
  auto answered = [&] {
    const int fd = connect_unix(tmp / "data" / "qz.sock");
    EXPECT_GE(fd, 0);
    EXPECT_NE(exchange_line(fd, hello).find(R"("result")"), std::string::npos);
    return fd;
  };
  ::close(answered());
  const long before = rss_kib(daemon.pid());
  constexpr int kIdle = 500;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(answered());
  const long with_idle = rss_kib(daemon.pid());
  for (int fd : idle) ::close(fd);
  EXPECT_LT((with_idle - before) / kIdle, 32) << before << " KiB before, " << with_idle << " KiB with " << kIdle;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(Serve, SecondDaemonOnOneDataDirIsRefusedByTheLock) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  ServeProcess first(dir);
  ASSERT_TRUE(first.wait_listening()) << first.err();
  auto second = run_qz({"serve", "--data-dir", dir.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "qz serve: fatal error: another `qz serve` is already running on " + dir.string() +
                            " (it holds " + (dir / "qz.lock").string() + ")\n");
  // The first daemon's socket was not touched.
  int fd = connect_unix(dir / "qz.sock");
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// `sleep` with `entry` in its environment, in a session of its own as an orphaned harness would be.
pid_t start_sleep_with(const std::string& entry) {
  std::string program = "/bin/sleep", seconds = "600";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  std::string e = entry;
  char* envp[] = {e.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, &attr, argv, envp) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// What a killed daemon on this data dir started still runs: by the first answer it has been killed, while a
// process carrying another data dir's mark is left alone.
TEST(Serve, ProcessesAnEarlierRunLeftAreEndedBeforeTheFirstAnswer) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const pid_t ours = start_sleep_with("QZ_DAEMON_DATA_DIR=" + fs::canonical(dir).string());
  const pid_t other = start_sleep_with("QZ_DAEMON_DATA_DIR=" + (tmp / "another").string());
  ASSERT_GT(ours, 0);
  ASSERT_GT(other, 0);
  ServeProcess daemon(dir);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(dir / "qz.sock");
  ASSERT_GE(fd, 0);
  EXPECT_NE(exchange_line(fd, R"({"id":1,"method":"hello"})").find("\"result\""), std::string::npos);
  ::close(fd);
  int status = 0;
  const pid_t ended = ::waitpid(ours, &status, WNOHANG);
  EXPECT_EQ(ended, ours);
  EXPECT_TRUE(ended == ours && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  if (ended != ours) {
    ::kill(ours, SIGKILL);
    ::waitpid(ours, &status, 0);
  }
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
  EXPECT_NE(daemon.out().find("ended processes an earlier daemon on this data dir left running"), std::string::npos)
      << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// Whatever sits at qz.sock and refuses connections is a leftover: removed without a word, and a fresh
// socket is bound in its place.
TEST(Serve, StaleSocketIsReplaced) {
  for (bool bound_socket : {true, false}) {
    SCOPED_TRACE(bound_socket ? "bound socket nobody listens on" : "plain file");
    TempDir tmp;
    fs::path dir = tmp / "data";
    fs::create_directory(dir);
    int stale = -1;
    if (bound_socket) {
      stale = unix_socket_at(dir / "qz.sock", false);
    } else {
      testing::write_file(dir / "qz.sock", "left over");
    }
    ServeProcess daemon(dir);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    int fd = connect_unix(dir / "qz.sock");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange_line(fd, R"({"id":7,"method":"y"})"),
              R"({"id":7,"error":{"code":-32601,"message":"unknown method: y"}})");
    ::close(fd);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(daemon.out().find("stale"), std::string::npos) << daemon.out();
    if (stale >= 0) ::close(stale);
  }
}

TEST(Serve, LiveSocketWithoutLockHolderRefusesTheStart) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  fs::create_directory(dir);
  int live = unix_socket_at(dir / "qz.sock", true);
  auto ran = run_qz({"serve", "--data-dir", dir.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "qz serve: fatal error: " + (dir / "qz.sock").string() +
                         " is already accepting connections (another `qz serve` running on this data dir?)\n");
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "qz.sock")));
  ::close(live);
}

// Start-up failures end the command with the fatal-error line and status 1.
TEST(Serve, StartFailuresNameTheirStep) {
  TempDir tmp;
  testing::write_file(tmp / "file", "");
  fs::path deep = tmp.path();
  while (deep.native().size() < 110) deep /= "nested-folder";
  struct Case {
    fs::path dir;
    std::vector<std::string> extra;
    std::string prefix;
  };
  for (const Case& c : {
           Case{tmp / "file", {}, "qz serve: fatal error: creating data dir " + (tmp / "file").string() + ": "},
           Case{deep, {}, "qz serve: fatal error: the socket path " + (deep / "qz.sock").string() + " is "},
           Case{tmp / "p2p",
                {"--p2p", "--relay-url", "no-scheme"},
                "qz serve: fatal error: invalid relay url `no-scheme`"},
       }) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::string> args{"serve", "--data-dir", c.dir.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto ran = run_qz(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.starts_with(c.prefix)) << ran.err;
    // A start that fails leaves no socket that nobody answers on.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.dir / "qz.sock")));
  }
  // A socket path too long to bind is found before anything is created, and the message says what to do.
  auto ran = run_qz({"serve", "--data-dir", deep.string()});
  EXPECT_NE(ran.err.find(": use a shorter --data-dir\n"), std::string::npos) << ran.err;
  EXPECT_FALSE(fs::exists(tmp / "nested-folder"));
}

// The longest socket path the system binds is served: 107 bytes on Linux.
TEST(Serve, LongestSocketPathIsServed) {
  TempDir tmp;
  const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  fs::path dir = tmp.path().string() + "/" + std::string(limit - tmp.path().native().size() - 1 - 8, 'd');
  ASSERT_EQ((dir / "qz.sock").native().size(), limit);
  ServeProcess daemon(dir);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// Two signals sent back to back: the daemon always ends by its own exit, never by the signal's default
// action, and takes its socket away.
TEST(Serve, SignalsBackToBackNeverKillTheDaemon) {
  for (int round = 0; round < 3; ++round) {
    TempDir tmp;
    fs::path dir = tmp / "data";
    ServeProcess daemon(dir);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    daemon.signal(SIGTERM);
    daemon.signal(SIGINT);
    int status = daemon.wait();
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "qz.sock")));
  }
}

// The login shell's PATH is read while the daemon already answers: a login profile still running keeps no
// client waiting, and it is let finish (not cut off) once it goes on.
TEST(Serve, AnswersWhileTheLoginShellIsStillReadingItsProfile) {
  TempDir tmp;
  const fs::path home = tmp / "home", gate = tmp / "gate", started = tmp / "started", finished = tmp / "finished";
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open for writing by the test, so the profile's read waits for a line rather than for a writer.
  int gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate_fd, 0);
  std::ofstream(home / ".profile") << ": > '" << started.string() << "'\nread line < '" << gate.string() << "'\n: > '"
                                   << finished.string() << "'\n";
  ServeProcess daemon(tmp / "data", {}, std::nullopt, {"HOME=" + home.string()});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(tmp / "data" / "qz.sock");
  ASSERT_GE(fd, 0);
  const std::string reply = exchange_line(fd, R"({"id":1,"method":"hello"})");
  EXPECT_EQ(reply.rfind(R"({"id":1,"result":)", 0), 0u) << reply;
  EXPECT_FALSE(fs::exists(finished)) << "the profile cannot end before the test lets it";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); })) << "the daemon reads the login profile";
  ASSERT_EQ(::write(gate_fd, "go\n", 3), 3);
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(finished); })) << daemon.err();
  ::close(fd);
  ::close(gate_fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
