#pragma once
// A machine for the self-update tests: a home folder whose `systemctl --user` is the stand-in that really
// starts `qz serve`, a data dir, the tests' release signing key, and (when asked) a release server on
// 127.0.0.1 over TLS with a certificate from a test authority.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/update/client.hpp"
#include "daemon/update/context.hpp"
#include "daemon/update/release.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fs.hpp"

extern char** environ;

namespace qz::update::testing {

namespace fsys = std::filesystem;
using ::qz::testing::TempDir;

inline const fsys::path kSource = QZ_SOURCE_DIR;
inline const fsys::path kQz = QZ_EXECUTABLE;
inline const fsys::path kQzNext = QZ_NEXT_EXECUTABLE;
inline const std::string kNextVersion = QZ_NEXT_VERSION;
inline const fsys::path kKeys = kSource / "tests/daemon/update/keys";
inline const fsys::path kStandins = kSource / "tests/daemon/update/standin";

inline std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fsys::path& p, const std::string& text, bool exec = false) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (exec) fsys::permissions(p, fsys::perms(0755));
}

// Runs a shell line; its output when it fails.
inline sys::Exited sh(const std::string& line, std::vector<std::pair<std::string, std::string>> env = {}) {
  sys::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", line};
  c.env = std::move(env);
  auto r = sys::run_command(c);
  return r.ok() ? *r : sys::Exited{};
}

inline std::string q(const fsys::path& p) { return "'" + p.native() + "'"; }

// When a process started, from its stat line (the 22nd field, after the name in parentheses); empty when it
// is gone.
inline std::string start_time(pid_t pid) {
  const std::string stat = qz::testing::proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  for (int i = 0; i < 20 && fields >> f; ++i) {}
  return f;
}

// The variable every process a machine's test starts carries, the daemons and the updaters they start
// included: "{build folder}|{test process pid}:{its start}|{the machine's folder}". The machine's teardown
// ends what carries its own mark; a check after the daemon tests ends, and reports, what outlived its test
// process (tests/daemon/update/leftover_processes.py).
inline constexpr const char* kMarkVar = "QZ_TEST_WORLD";

// The processes whose environment holds `entry` exactly (NAME=value).
inline std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  const std::string want = std::string(1, '\0') + entry + '\0';
  std::error_code ec;
  for (const auto& d : fsys::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    if ((std::string(1, '\0') + qz::testing::proc_file(d.path() / "environ")).find(want) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// Ends every process holding `entry`, each with its process group, until none is left (a detached updater
// may start the service again while the others go). False when they kept coming back.
inline bool end_processes_with(const std::string& entry) {
  // One empty look is not enough: a process that forks and exits while /proc is read leaves a child the
  // listing never held (a detached updater's last act). Done once several looks in a row find nothing.
  int empty_looks = 0;
  return qz::testing::eventually(
      [&] {
        const auto found = processes_with(entry);
        for (pid_t pid : found) {
          std::string command = qz::testing::proc_file("/proc/" + std::to_string(pid) + "/cmdline");
          std::replace(command.begin(), command.end(), '\0', ' ');
          std::fprintf(stderr, "ending pid %d, left by the test: %s\n", static_cast<int>(pid), command.c_str());
          const pid_t group = ::getpgid(pid);
          if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        empty_looks = found.empty() ? empty_looks + 1 : 0;
        return empty_looks >= 3;
      },
      std::chrono::seconds(20));
}

class World {
 public:
  World() {
    mark = std::string(QZ_BINARY_DIR) + "|" + std::to_string(::getpid()) + ":" + start_time(::getpid()) + "|" +
           tmp.path().native();
    home = tmp.path() / "home";
    data = tmp.path() / "data";
    fsys::create_directories(home);
    fsys::create_directories(data);
    // The daemon adopts the login shell's PATH: the stand-in service manager has to be on it too.
    const std::string profile = "PATH='" + kStandins.native() + "':\"$PATH\"\nexport PATH\n";
    for (const char* f : {".profile", ".bash_profile", ".zprofile"}) spit(home / f, profile);
  }
  // Whatever a test did or where it stopped: the service is stopped, then everything this machine's test
  // started is ended by process group, a detached updater and what it started after the stop included.
  ~World() {
    (void)run({kStandins / "systemctl", "--user", "stop", "dev.velmarrow.qz.service"});
    EXPECT_TRUE(end_processes_with(std::string(kMarkVar) + "=" + mark))
        << "processes of " << mark << " kept coming back";
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGKILL);
      ::waitpid(server_pid_, nullptr, 0);
    }
  }

  TempDir tmp;
  std::string mark;  // the value of kMarkVar in every process this machine's test starts
  fsys::path home, data;
  std::string base;  // the release server's origin, once started
  fsys::path ca;

  fsys::path unit_dir() const { return home / ".config/systemd/user"; }
  fsys::path bin() const { return data / "bin"; }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::string path = kStandins.native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::pair<std::string, std::string>> e = {{"PATH", path},
                                                          {"HOME", home.native()},
                                                          {"QZ_DATA_DIR", data.native()},
                                                          {"XDG_CONFIG_HOME", ""},
                                                          {kMarkVar, mark}};
    if (!base.empty()) {
      e.emplace_back("QZ_UPDATE_BASE", base);
      e.emplace_back("QZ_UPDATE_CA_FILE", ca.native());
    }
    return e;
  }

  // A program run in this machine's environment, bounded so a hang fails the test instead of the run.
  sys::Exited run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> extra = {}) const {
    sys::Command c;
    c.program = argv.front();
    c.args.assign(argv.begin() + 1, argv.end());
    c.env = env();
    for (auto& kv : extra) {
      std::erase_if(c.env, [&](const auto& e) { return e.first == kv.first; });
      c.env.push_back(std::move(kv));
    }
    c.drop_inherited = [](std::string_view n) {
      return n == "QZ_UPDATE_REPORT" || n == "QZ_SERVICE_DRY_RUN" || n == "QZ_UPDATE_BASE" || n == "XDG_CONFIG_HOME";
    };
    sys::RunLimits limits;
    limits.deadline = std::chrono::minutes(3);
    auto r = sys::run_command(c, std::nullopt, limits);
    return r.ok() ? *r : sys::Exited{};
  }

  // The in-process update's view of this machine, with short waits.
  Context context() const {
    Context c;
    c.data_dir = data;
    c.unit_dir = unit_dir();
    c.child_env = env();
    c.self_exe = kQz;
    c.own_version = "0.1.1";
    c.own_package = "0.1.1";
    c.timing.health_budget = std::chrono::seconds(3);
    c.timing.health_pause = std::chrono::milliseconds(50);
    c.timing.idle_poll = std::chrono::milliseconds(5);
    c.timing.lock_wait = std::chrono::milliseconds(200);
    c.timing.lock_pause = std::chrono::milliseconds(10);
    c.timing.text_limit = std::chrono::seconds(3);
    // A real build's `--version`: a sanitized one is ten times the size, and its first start from a fresh copy
    // on a busy machine can take longer than the daemon's own limit. No test here waits for that limit.
    c.timing.probe_limit = std::chrono::minutes(1);
    return c;
  }

  // The build's qz installed as the service, its daemon answering.
  std::string install_service() {
    fsys::create_directories(bin());
    fsys::copy_file(kQz, bin() / "qz", fsys::copy_options::overwrite_existing);
    auto r = run({(bin() / "qz").native(), "service", "install"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return wait_version();
  }

  // The version the daemon on the socket reports, once it answers.
  std::string wait_version() const {
    std::string got;
    qz::testing::eventually(
        [&] {
          auto v = daemon_version(data / "qz.sock", std::chrono::milliseconds(500));
          if (auto* s = std::get_if<std::string>(&v)) got = *s;
          return !got.empty();
        },
        std::chrono::seconds(30));
    return got;
  }

  void start_server() {
    auto d = tmp.path() / "tls";
    fsys::create_directories(d);
    ca = d / "ca.pem";
    auto made = sh("cd " + q(d) +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
                   " -out ca.pem -days 2 -subj '/CN=qz test authority' 2>/dev/null"
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
                   " -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
                   " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
                   " -days 2 -extfile ext 2>/dev/null");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    root = tmp.path() / "releases";
    fsys::create_directories(root);
    auto port_file = d / "port";
    std::vector<std::string> argv = {"python3",
                                     (kStandins / "release_server.py").native(),
                                     (d / "server.pem").native(),
                                     (d / "server.key").native(),
                                     root.native(),
                                     port_file.native()};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&server_pid_, "python3", nullptr, nullptr, cargv.data(), environ), 0);
    ASSERT_TRUE(qz::testing::eventually([&] { return fsys::exists(port_file); }, std::chrono::seconds(20)));
    base = "https://127.0.0.1:" + slurp(port_file);
  }

  fsys::path root;  // the release server's folder

  struct Publish {
    bool latest = true;
    bool sign = true;
    bool legacy = false;
    std::string key = "test";
    bool checksum = true;
    bool corrupt_checksum = false;
    bool truncate = false;
    std::string top;  // the archive's top folder; empty: the right one
  };

  fsys::path release_dir(const std::string& version) const { return root / "qz" / ("v" + version); }
  std::string archive_name() const { return "qz-daemon-" + std::string(target_triple()) + ".tar.xz"; }

  // Publishes `binary` as release `version` (a semantic version without a leading v).
  void publish(const std::string& version, const fsys::path& binary, Publish how) {
    auto stage = tmp.path() / ("stage-" + version);
    auto top = how.top.empty() ? "qz-daemon-" + std::string(target_triple()) : how.top;
    fsys::create_directories(stage / top);
    // Stripped and lightly compressed: the tests' releases need to be real builds, not small ones.
    auto stripped = sh("objcopy --strip-all " + q(binary) + " " + q(stage / top / "qz"));
    ASSERT_EQ(stripped.exit_code, 0) << stripped.err;
    auto dir = release_dir(version);
    fsys::create_directories(dir);
    auto archive = dir / archive_name();
    ASSERT_EQ(sh("tar -cJf " + q(archive) + " -C " + q(stage) + " " + q(top), {{"XZ_OPT", "-0"}}).exit_code, 0);
    if (how.checksum) {
      auto sum = sh("sha256sum " + q(archive) + " | cut -d' ' -f1").out;
      sum = std::string(text::trim(sum));
      if (how.corrupt_checksum) sum[5] = sum[5] == '0' ? '1' : '0';
      spit(fsys::path(archive.native() + ".sha256"), sum + "  " + archive_name() + "\n");
    }
    if (how.sign) sign(archive, how.key, how.legacy);
    // Cut after the checksum and signature were made of the whole archive, as a broken transfer would.
    if (how.truncate) fsys::resize_file(archive, fsys::file_size(archive) / 2);
    if (how.latest) spit(root / "qz" / "latest.json", "{\"version\": \"" + version + "\"}");
  }

  static void sign(const fsys::path& file, const std::string& key, bool legacy) {
    auto r = sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + q(kKeys / (key + ".key")) + " -m " +
                q(file) + " -x " + q(fsys::path(file.native() + ".minisig")) + " </dev/null");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

 private:
  pid_t server_pid_ = 0;
};

}  // namespace qz::update::testing
