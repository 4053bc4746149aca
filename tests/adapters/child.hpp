#pragma once
// A real child process for tests: started with posix_spawn, its three standard streams on pipes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::testing {

struct Finished {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  int exit_code() const;  // -1 when killed by a signal
};

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // the whole environment
    bool new_session = false;                // setsid: its own session and process group
    std::string cwd;
  };
  explicit Child(const Options& opts);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void close_stdin();
  // What arrives on stdout within the timeout (one read's worth once anything arrived); empty at the end.
  std::string read_some(std::chrono::milliseconds timeout);
  // Everything up to and including the next line feed; none on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Closes stdin, drains both outputs to the end and reaps the child.
  Finished finish(const std::string& input = "");
  // Reaps the child, waiting at most `timeout`; none when it is still running.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int stderr_fd() const { return err_; }
  // Leaves waiting for the child to someone else.
  void release() { reaped_ = true; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;  // stdout read past a line
  bool reaped_ = false;
};

// Runs a command to its end with `input` on stdin.
Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& input = "", const std::string& cwd = "");

// The environment of this test process as a map.
std::map<std::string, std::string> current_env();

// A fresh empty folder under the system temp folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file, creating its parent folders.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

}  // namespace qz::testing
