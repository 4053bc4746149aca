#pragma once
// The null-terminated string arrays that posix_spawn takes, over strings this object keeps: an argv from a
// program and its arguments, an envp from the daemon's environment with pairs set over it.
//
//   CStrings argv = argv_of(program, args);
//   CStrings envp = environment_with({{"TERM", "dumb"}});
//   posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.get(), envp.get());

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::sys {

class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {}
  // Valid until this object changes or goes away.
  char* const* get();
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

CStrings argv_of(std::string_view program, const std::vector<std::string>& args);

// The daemon's environment with each pair set over it in order (a later pair of the same name wins).
CStrings environment_with(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace qz::sys
