#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/proc/proc.hpp"
#include "sys/marked_processes.hpp"
#include "sys/path_gate.hpp"
#include "sys/spawn_attr.hpp"

namespace qz::adapters::proc {

void mark_as_daemons(std::vector<std::string>& env) {
  const auto mark = sys::daemon_mark();
  if (!mark) return;
  const std::string name = std::string(sys::kDaemonMarkVar) + "=";
  std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
  env.push_back(name + *mark);
}

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, std::vector<std::string> env) {
  auto in = sys::make_pipe();
  if (!in.ok()) return std::move(in).error();
  auto out = sys::make_pipe();
  if (!out.ok()) return std::move(out).error();
  auto err = sys::make_pipe();
  if (!err.ok()) return std::move(err).error();
  mark_as_daemons(env);
  std::vector<char*> envp;
  std::string path_var;
  for (auto& e : env) {
    envp.push_back(e.data());
    if (e.starts_with("PATH=")) path_var = e.substr(5);
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.value().read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.value().write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.value().write.get(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  sys::init_child_attr(attr, POSIX_SPAWN_SETSID);
  // posix_spawnp searches the daemon's PATH; a PATH set for the child is searched instead.
  pid_t pid = -1;
  int rc;
  if (!path_var.empty() && program.find('/') == std::string::npos) {
    rc = ENOENT;
    std::string_view rest = path_var;
    while (true) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        rc = ::posix_spawn(&pid, candidate.c_str(), &fa, &attr, argv.data(), envp.data());
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    const std::string found = sys::find_program(program);
    rc = ::posix_spawnp(&pid, found.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno("spawn", rc);
  PipedChild c;
  c.pid = pid;
  c.in = std::move(in.value().write);
  c.out = std::move(out.value().read);
  c.err = std::move(err.value().read);
  return c;
}

}  // namespace qz::adapters::proc
