#pragma once
// Adopts the login shell's PATH at start-up so that harnesses, git and installers resolve as in the user's
// shell. `adopt` changes the process environment: call it only while the process has a single thread.
// `Adoption` does the same on a thread of its own while start-up goes on, keeping the PATH in the gate
// instead (sys/path_gate.hpp), as other threads run by then; whatever starts a program waits for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"

namespace qz::login_path {

inline constexpr std::string_view marker = "__QZ_LOGIN_PATH__=";

struct ProbeOptions {
  std::string program = "sh";
  std::vector<std::string> args = {"-lc", "printf '\\n__QZ_LOGIN_PATH__=%s\\n' \"$PATH\""};
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds poll_interval{20};
  // The child's environment; absent: the process's own.
  std::optional<std::vector<std::string>> env;
  // At most this many bytes of one output line are kept; a longer line cannot be the answer.
  std::size_t line_cap = 1 << 20;
};

// Runs the probe in its own session and reads its output while it runs, all within the time limit; the
// group is killed at the limit. The PATH of the first marker line, or none (no marker, an empty value,
// output that is not UTF-8, a probe that could not start or overran).
std::optional<std::string> probe(const ProbeOptions& options = {});

// The merged directory list joined with colons: the login PATH's entries, the inherited PATH's and the
// built-in agents' install folders under `home` that exist, empty and repeated entries (by path
// components) dropped, the first one listed winning. Fails when an entry holds a colon.
Result<std::string> merge(const std::optional<std::string>& login, std::string_view inherited,
                          const std::optional<std::filesystem::path>& home);

// Probe, merge and set PATH when it changes; failures are logged as warnings.
void adopt();

// The same probe and merge on a thread of its own, PATH held (sys::hold_path) until it is done and then
// released with the merged PATH; it begins once PATH is wanted (sys::want_path, or the first wait for it).
// Start it on the main thread before any other thread; it is joined when it goes. With no PATH inherited it
// adopts at once instead (into the environment, while the process is still alone).
class Adoption {
 public:
  Adoption();
  ~Adoption();
  Adoption(const Adoption&) = delete;
  Adoption& operator=(const Adoption&) = delete;

 private:
  std::thread thread_;
};

}  // namespace qz::login_path
