#pragma once
// A real npm registry on 127.0.0.1 for the install tests: verdaccio (pinned by scripts/setup.sh) serving
// from a storage folder of its own, no uplinks, so nothing leaves the machine. Packages are published into
// it with the real npm. npm reaches it only through the variables `npm_env` gives, set in a job's login
// shell: the user's own npm configuration is never read or written.
//
//   NpmRegistry reg(dir);                   // started and answering, or !reg.ok() with why
//   reg.publish(package_dir);               // npm publish into it

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "sys/command.hpp"

extern char** environ;

namespace qz::testing {

#ifndef QZ_VERDACCIO
#define QZ_VERDACCIO "/opt/qz-deps/verdaccio/node_modules/.bin/verdaccio"
#endif

class NpmRegistry {
 public:
  explicit NpmRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (!std::filesystem::exists(QZ_VERDACCIO)) {
      why_ = "verdaccio is not installed (scripts/setup.sh harnesses puts it in /opt/qz-deps)";
      return;
    }
    port_ = free_port();
    std::filesystem::create_directories(dir_ / "storage");
    write_file(dir_ / "config.yaml",
               "storage: " + (dir_ / "storage").native() +
                   "\nauth:\n  htpasswd:\n    file: " + (dir_ / "htpasswd").native() +
                   "\n    max_users: -1\nuplinks: {}\npackages:\n  '**':\n    access: $all\n    publish: $all\n"
                   "    unpublish: $all\nlog: { type: stdout, format: pretty, level: warn }\n");
    // Publishing asks for a token; the registry lets anyone publish, so any token does.
    write_file(dir_ / "npmrc", "//127.0.0.1:" + std::to_string(port_) + "/:_authToken=qz-test\n");
    const std::string log = (dir_ / "verdaccio.log").native();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {QZ_VERDACCIO, "--config", (dir_ / "config.yaml").native(), "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      why_ = "could not start verdaccio";
      return;
    }
    // Node and verdaccio take a few seconds to start on a busy machine.
    if (!eventually([this] { return answers(); }, std::chrono::seconds(90)))
      why_ = "verdaccio did not answer: " + read_file(dir_ / "verdaccio.log");
  }
  ~NpmRegistry() {
    if (pid_ > 1) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NpmRegistry(const NpmRegistry&) = delete;
  NpmRegistry& operator=(const NpmRegistry&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The variables that point npm at this registry, with a cache and configuration of the test's own.
  std::vector<std::pair<std::string, std::string>> npm_env() const {
    return {{"npm_config_registry", url()},
            {"npm_config_userconfig", (dir_ / "npmrc").native()},
            {"npm_config_cache", (dir_ / "npm-cache").native()},
            {"npm_config_update_notifier", "false"},
            {"npm_config_audit", "false"},
            {"npm_config_fund", "false"}};
  }

  // `npm publish` of the package folder; the error output on failure.
  std::string publish(const std::filesystem::path& package) const {
    sys::Command cmd;
    cmd.program = "npm";
    cmd.args = {"publish"};
    cmd.cwd = package;
    cmd.env = npm_env();
    sys::RunLimits limits;
    limits.deadline = std::chrono::minutes(5);
    auto ran = sys::run_command(cmd, std::nullopt, limits);
    if (!ran.ok()) return ran.error().message();
    return ran->success() ? std::string() : ran->err + ran->out;
  }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace qz::testing
