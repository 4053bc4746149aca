#pragma once
// The test relay (relay/relay.py) as a test sees it: started on 127.0.0.1 with a test authority made for
// the run, its URL, and what it did (registrations, refusals, observed addresses) read back from its
// events file.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/py_standin.hpp"
#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"

namespace qz::testing {

class RelayStandin {
 public:
  // Serves with `authority`'s certificate. `flags`: relay.py's options, as its header lists them.
  explicit RelayStandin(const TestAuthority& authority, std::vector<std::string> flags = {}) {
    namespace fsys = std::filesystem;
    ca_ = authority.ca;
    events_ = dir_.path() / "events";
    const fsys::path port_file = dir_.path() / "port";
    const fsys::path script = fsys::path(QZ_SOURCE_DIR) / "tests/daemon/p2p/relay/relay.py";
    std::vector<std::string> argv = {script.native(), port_file.native(), events_.native(), authority.cert.native(),
                                     authority.key.native()};
    for (auto& f : flags) argv.push_back(f);
    const auto started = start_py_standin(std::move(argv), port_file);
    pid_ = started.pid;
    port_ = started.port;
    url_ = "https://127.0.0.1:" + std::to_string(port_) + "/";
  }
  ~RelayStandin() { stop(); }
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  // Ends the relay: its connections drop.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::filesystem::path& ca() const { return ca_; }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // An event that begins with `line`.
  bool saw(const std::string& line) const {
    for (auto& e : events())
      if (e.rfind(line, 0) == 0) return true;
    return false;
  }
  bool waits_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return saw(line); }, limit);
  }

 private:
  TempDir dir_;
  std::filesystem::path ca_;
  std::filesystem::path events_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qz::testing
