// The SSH server against OpenSSH's own sshd on loopback, both serving the same sftp-server: an sftp get of
// a 256 MB file, and the round trip of `ssh host true` (new connection, key exchange, exec, exit). Ours goes
// through `qz ssh-proxy` and the tests' stand-in of the app; the peer is sshd, started here with its own host
// key and configuration.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "daemon/ssh/ssh_fixture.hpp"
#include "ratio_main.hpp"

namespace {

using qz::testing::RunSpec;
using qz::testing::SshWorld;
using qz::testing::TempDir;

// Port 0 in the zeroed address makes the kernel choose an unused loopback port, which getsockname
// then reads back. The socket is closed before the return so that sshd can bind that number, given
// in host byte order.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `argv` needs at least the program's path. The callers that look at the result take 0 as success.
int run(const std::vector<std::string>& argv) {
  RunSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  return qz::testing::run_program(spec).status;
}

// Both servers and one client configuration that names them "qz" and "peer".
struct World {
  SshWorld ours;
  TempDir peer_dir;
  // Members are set before the constructor's body runs, so the directory and the port are ready
  // when the configurations are written. They are destroyed after the destructor's body, so sshd
  // has ended before `peer_dir` goes.
  std::uint16_t port = free_port();
  // Stays -1 until the spawn. The destructor must test it, because kill with -1 signals every
  // process the user may signal.
  pid_t sshd = -1;
  std::filesystem::path file;
  std::filesystem::path config;

  World() {
    const auto d = peer_dir.path();
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "host").string()});
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "client").string()});
    // A .pub file is already one valid authorized_keys line, so a plain copy lets the client key
    // log in.
    std::filesystem::copy_file(d / "client.pub", d / "authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before sshd starts and reads it. With StrictModes off, sshd accepts the key file whatever
    // the modes and owner of the temporary directory.
    std::ofstream(d / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host").string()
        << "\nPidFile none\nAuthorizedKeysFile " << (d / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\nUseDNS no\n"
        << "PrintMotd no\nPrintLastLog no\nGSSAPIAuthentication no\n"
        << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    // -D keeps sshd in the foreground, so the pid from posix_spawn stays the server's and can be
    // signalled and reaped. -e sends its log to stderr, which the file action below turns into
    // sshd.log.
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must not change or go before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (d / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn(&sshd, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A refused connection means sshd does not listen yet. At most 500 tries with pauses of 10 ms
    // wait about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    config = d / "client_config";
    std::ifstream in(ours.config());
    std::ofstream out(config);
    // The first IdentityFile line continues the last block of the copied configuration. `Host
    // peer` then opens a block of its own, so its port and user do not touch the other host.
    out << in.rdbuf() << "  IdentityFile " << (d / "client").string() << "\n"
        << "Host peer\n  HostName 127.0.0.1\n  Port " << port << "\n  User root\n  IdentityFile "
        << (d / "client").string() << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile "
        << (d / "known_hosts").string() << "\n  BatchMode yes\n  LogLevel ERROR\n  GSSAPIAuthentication no\n";
    file = d / "payload";
    std::ofstream payload(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Keeps the low 8 bits of the shifted product: i = 0 gives 0, i = 1 gives 324027, stored as
    // 187. The 1 MiB block is written 256 times, which makes the 268435456 bytes that sftp_get
    // counts per iteration.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 256; ++i) payload << block;
  }
  ~World() {
    if (sshd > 0) {
      ::kill(sshd, SIGTERM);
      int st;
      ::waitpid(sshd, &st, 0);
    }
  }
};

World* g_world = nullptr;  // made by the first benchmark, ended by main (which stops sshd)

// Both benchmark functions call this before their timed loop, so the keys, servers and payload are
// not in the measured time. There is no lock: the benchmarks here run on one thread.
World& world() {
  if (!g_world) g_world = new World();
  return *g_world;
}

// Each iteration is a whole sftp process, so connecting and logging in count along with the
// transfer. The data goes to /dev/null to keep local disk writes out, and with -b a failed get
// ends sftp with a non-zero status.
void sftp_get(benchmark::State& state, const char* host) {
  auto& w = world();
  const auto batch = w.peer_dir.path() / (std::string("batch-") + host);
  std::ofstream(batch) << "get " << w.file.string() << " /dev/null\n";
  for (auto _ : state) {
    if (run({"/usr/bin/sftp", "-F", w.config.string(), "-b", batch.string(), host}) != 0)
      state.SkipWithError("sftp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
}

void ssh_true(benchmark::State& state, const char* host) {
  auto& w = world();
  for (auto _ : state) {
    if (run({"/usr/bin/ssh", "-F", w.config.string(), host, "true"}) != 0) state.SkipWithError("ssh failed");
  }
}

// The work happens in other processes, so only real time shows it; this process's CPU time would
// leave it out.
BENCHMARK_CAPTURE(sftp_get, ours, "qz")
    ->Name("SftpGet256MB/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(sftp_get, peer, "peer")
    ->Name("SftpGet256MB/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ssh_true, ours, "qz")
    ->Name("SshTrue/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK_CAPTURE(ssh_true, peer, "peer")
    ->Name("SshTrue/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Null when the filter matched no benchmark, and deleting null does nothing.
  delete g_world;
  return 0;
}
