#pragma once
// Starting a Python stand-in that writes the port it serves on to a file once it listens.

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"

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

}  // namespace qz::testing
