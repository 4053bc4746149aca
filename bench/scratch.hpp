#pragma once
// What the served benchmarks share around their timed loops: a scratch folder of their own, and its end
// together with the programs that served from it.

#include <stdlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace qz::bench {

inline std::filesystem::path temp_dir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Stops each program (SIGTERM, then waits for it) and removes the folder.
template <class Process>
void end_served(std::initializer_list<Process*> programs, const std::filesystem::path& dir) {
  for (auto* p : programs) {
    p->signal(SIGTERM);
    p->wait();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace qz::bench
