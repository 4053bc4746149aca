#include "sys/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "sys/marked_processes.hpp"
#include "sys/path_gate.hpp"
#include "sys/program_path.hpp"

namespace qz::sys {

namespace {

// Owns the spawn's attribute and file-action objects.
struct Setup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Setup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Setup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
};

void set_attributes(posix_spawnattr_t& attr, const Spawn& spec) {
  sigset_t def;
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (spec.default_signals) {
    sigfillset(&def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  } else {
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
  }
  posix_spawnattr_setsigdefault(&attr, &def);
  if (spec.group == Group::session) flags |= POSIX_SPAWN_SETSID;
  if (spec.group == Group::own) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
}

std::vector<std::string> environment_of(const Spawn& spec) {
  std::vector<std::string> env;
  if (spec.env) env = *spec.env;
  else if (spec.search == Search::process)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  else env = environment();
  if (spec.mark)
    if (const auto mark = daemon_mark()) {
      const std::string name = std::string(kDaemonMarkVar) + "=";
      std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
      env.push_back(name + *mark);
    }
  return env;
}

// The PATH of the child's own environment, for Search::child; empty when it has none.
std::string child_path(const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  return path;
}

int start(pid_t* pid, const Spawn& spec, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* attr,
          char* const argv[], char* const envp[], const std::vector<std::string>& env) {
  const std::string& program = spec.program;
  if (spec.search == Search::process) return ::posix_spawnp(pid, program.c_str(), fa, attr, argv, envp);
  if (spec.search == Search::child && program.find('/') == std::string::npos) {
    const std::string path = child_path(env);
    if (!path.empty()) {
      std::string_view rest = path;
      for (;;) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return ::posix_spawn(pid, candidate.c_str(), fa, attr, argv, envp);
        if (colon == std::string_view::npos) return ENOENT;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  // posix_spawnp would search PATH in the child at every start; the file found once is started instead, and
  // a start from it that fails (the file gone, no longer runnable) drops it and searches as usual.
  if (auto file = program_on_path(program)) {
    if (::posix_spawn(pid, file->c_str(), fa, attr, argv, envp) == 0) return 0;
    forget_program(program);
  }
  return ::posix_spawnp(pid, program.c_str(), fa, attr, argv, envp);
}

}  // namespace

Result<Child> spawn(const Spawn& spec) {
  if (spec.search != Search::process) wait_for_path();
  Child child;
  Fd theirs[3];
  const Stdio* streams[3] = {&spec.in, &spec.out, &spec.err};
  for (int n = 0; n < 3; ++n) {
    if (streams[n]->kind != Stdio::Kind::pipe) continue;
    QZ_TRY(Pipe p, make_pipe());
    Fd& ours = n == 0 ? child.in : n == 1 ? child.out : child.err;
    ours = std::move(n == 0 ? p.write : p.read);
    theirs[n] = std::move(n == 0 ? p.read : p.write);
  }

  Setup s;
  int terminal_at = -1;
  for (int n = 0; n < 3; ++n) {
    const Stdio& io = *streams[n];
    switch (io.kind) {
      case Stdio::Kind::null:
        posix_spawn_file_actions_addopen(&s.fa, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::pipe: posix_spawn_file_actions_adddup2(&s.fa, theirs[n].get(), n); break;
      case Stdio::Kind::fd: posix_spawn_file_actions_adddup2(&s.fa, io.fd, n); break;
      case Stdio::Kind::terminal:
        // Opened after the new session starts, the terminal becomes the child's controlling terminal.
        if (terminal_at < 0) {
          posix_spawn_file_actions_addopen(&s.fa, n, spec.terminal.c_str(), O_RDWR, 0);
          terminal_at = n;
        } else {
          posix_spawn_file_actions_adddup2(&s.fa, terminal_at, n);
        }
        break;
    }
  }
  // Whatever of ours is not close-on-exec (a library's descriptor) stays ours all the same.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, spec.cwd.c_str());
  set_attributes(s.attr, spec);

  std::vector<std::string> argv_s;
  argv_s.reserve(spec.args.size() + 1);
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_of(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = start(&pid, spec, &s.fa, &s.attr, argv.data(), envp.data(), env);
  if (rc != 0) return Error::from_errno(spec.start_error, rc);
  child.pid = pid;
  return child;  // the child's ends close here: each pipe ends with the child's last holder
}

}  // namespace qz::sys
