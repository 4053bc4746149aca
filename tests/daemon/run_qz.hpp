/*
 * Builds a complete environment and argument list for a child, spawns it with pipes in place of
 * its standard streams, and pumps those pipes from a single poll loop. Input is fed and both
 * outputs are drained in the same loop, so neither side can block the other on a full pipe. The
 * child is reaped only after the loop, and its wait status then becomes one number. The shorter
 * entry point only fills in the spec and leaves the program at its default.
 */
#pragma once
// Runs the built `qz` executable (or another program) with given arguments, extra environment and standard
// input, and captures both output streams and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::testing {

struct Ran {
  // Stays -1 when a pipe or the spawn fails, a value that no finished child gives.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunSpec {
  std::vector<std::string> args;
  // An empty string sets the variable to nothing, which is not the same as removing it.
  std::map<std::string, std::optional<std::string>> env;  // none: removed
  std::optional<std::string> input;                       // none: the null device
  std::string program = QZ_EXECUTABLE;
};

inline Ran run_program(const RunSpec& spec) {
  // A child that exits before reading all its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Split at the first `=`, so `A=b=c` gives `A` the value `b=c`.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once `env_s` is complete: a later push_back could move the strings and
  // leave them dangling. The same holds for `argv_s` below.
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. Holding its own copy of in[1], the
  // child would never see the end of its input. The dup2 actions below give descriptors 0 to 2
  // without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are closed here in the parent too, or the reads below would never reach end
  // of stream.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return ran;
  }
  std::string input = spec.input.value_or("");
  std::size_t written = 0;
  int in_fd = in[1];
  // Written only as far as the pipe takes at once, so that the child's output keeps being read meanwhile.
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&ran.out, &ran.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Maps a slot of `p` back to its stream. With stdout already closed, stderr sits in p[0] and
    // map[0] is 1.
    int map[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      map[n++] = 2;
    }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Tests for any event, not just POLLIN, since a hangup or an error must also lead to the
      // read or write that closes the descriptor.
      if (p[i].revents == 0) continue;
      if (map[i] == 2) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A write that fails for another reason, such as EPIPE from a child that has exited, drops
        // the rest of the input.
        if (w < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[map[i]], buf, sizeof buf);
      if (r > 0) {
        sinks[map[i]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[map[i]]);
        fds[map[i]] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by SIGTERM, signal 15, gives 143.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

inline Ran run_qz(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                  std::optional<std::string> input = std::nullopt) {
  return run_program({std::move(args), std::move(env), std::move(input)});
}

}  // namespace qz::testing
