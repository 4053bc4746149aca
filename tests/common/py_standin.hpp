#pragma once
// Starting a Python stand-in that writes the port it serves on to a file once it listens, ending it, and
// reading back the JSON-lines log it keeps.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "support/json/json.hpp"

extern char** environ;

namespace qz::testing {

struct PyStandin {
  pid_t pid = -1;
  int port = 0;
};

// Runs `python3 args...` and waits for its port in `port_file`.
inline PyStandin start_py_standin(std::vector<std::string> args, const std::filesystem::path& port_file) {
  PyStandin out;
  args.insert(args.begin(), "python3");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawnp(&out.pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30)));
  std::ifstream in(port_file);
  in >> out.port;
  return out;
}

// Ends the stand-in; nothing when it is not running.
inline void stop_py_standin(PyStandin& standin) {
  if (standin.pid <= 0) return;
  ::kill(standin.pid, SIGKILL);
  ::waitpid(standin.pid, nullptr, 0);
  standin.pid = -1;
}

// Each line of a stand-in's JSON-lines log (none before it wrote one).
inline std::vector<json::Value> read_json_lines(const std::filesystem::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::Value::parse(line));
  return out;
}

}  // namespace qz::testing
