#include "adapters/proc/proc.hpp"
#include "sys/spawn.hpp"

namespace qz::adapters::proc {

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, std::vector<std::string> env) {
  sys::Spawn spec;
  spec.program = program;
  spec.args = args;
  spec.env = std::move(env);
  spec.mark = true;
  spec.cwd = cwd;
  spec.in = spec.out = spec.err = sys::Stdio::pipe();
  spec.group = sys::Group::session;
  // A PATH set for the child is searched instead of the daemon's.
  spec.search = sys::Search::child;
  QZ_TRY(sys::Child started, sys::spawn(spec));
  PipedChild c;
  c.pid = started.pid;
  c.in = std::move(started.in);
  c.out = std::move(started.out);
  c.err = std::move(started.err);
  return c;
}

}  // namespace qz::adapters::proc
