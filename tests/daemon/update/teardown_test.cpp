// A self-update test's machine ends everything its test started, also what a detached updater starts after
// the service was stopped, so no daemon outlives its test.

#include <gtest/gtest.h>

#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

TEST(UpdateMachine, EndsWhatItsTestStartedAfterTheServiceStops) {
  std::string mark;
  pid_t updater = -1;
  {
    World world;
    mark = std::string(kMarkVar) + "=" + world.mark;
    ASSERT_FALSE(world.install_service().empty());
    ASSERT_FALSE(processes_with(mark).empty()) << "the service's daemon carries the mark";
    // As a detached updater that outlives its request: once the service is stopped, it starts a daemon of
    // its own, in a session of its own, and leaves.
    const fsys::path pid_file = world.home / ".standin-systemd" / "dev.velmarrow.qz.service.pid";
    const std::string line = "while [ -e " + q(pid_file) +
                             " ]; do sleep 0.01; done; "
                             "setsid sleep 1000 </dev/null >/dev/null 2>&1 &";
    std::vector<std::string> argv = {"setsid", "/bin/sh", "-c", line};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : world.env()) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&updater, "setsid", nullptr, nullptr, cargv.data(), envp.data()), 0);
  }
  ASSERT_GT(updater, 0);
  ::waitpid(updater, nullptr, 0);
  const auto left = processes_with(mark);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the test still run";
  // This test's own cleanup, whatever the machine did.
  EXPECT_TRUE(end_processes_with(mark));
}

}  // namespace
}  // namespace qz::update::testing
