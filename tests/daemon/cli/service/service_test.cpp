// The systemd user unit: what install writes, what systemd makes of it, and the readers.

#include <gtest/gtest.h>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

// Installs, reads back, queries and removes a systemd user unit, through the qz command line or by
// calling service::install directly. Each test builds its own World, so no unit or data directory
// carries over. The two dry runs write the unit file and judge it by its text and by the readers,
// the first also by systemd-analyze. The last test goes through the service manager, and its
// install, status and uninstall steps depend on their order.
TEST(ServiceUnit, ADryRunInstallWritesAUnitSystemdAcceptsAndTheReadersReadBack) {
  World world;
  // Spaces, quotes and % have a meaning in unit files, so this path comes back unchanged only if
  // the reader undoes exactly what the writer escaped.
  const std::string odd = (world.tmp.path() / "d a&t<a %1 $HOME \"q\"").native();
  auto r = world.run({kQz.native(), "service", "install"}, {{"QZ_SERVICE_DRY_RUN", "1"}, {"QZ_DATA_DIR", odd}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("service install: dry run — skipped systemctl"), std::string::npos);
  EXPECT_NE(r.out.find("  exe:    " + kQz.native()), std::string::npos) << r.out;
  EXPECT_FALSE(fsys::exists(world.home / ".standin-systemd" / "calls"));  // no systemctl run
  EXPECT_EQ(service::installed_exe(world.unit_dir()), kQz);
  auto dd = service::installed_data_dir(world.unit_dir());
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->env_value, odd);
  EXPECT_EQ(dd->data_dir, fsys::path(odd));

  auto run_dir = world.tmp.path() / "run";
  fsys::create_directories(run_dir);
  fsys::permissions(run_dir, fsys::perms(0700));
  // The redirect puts the diagnostics into verify.out, which the check below prints on failure.
  auto verify = sh("systemd-analyze --user verify " + q(world.unit_dir() / "dev.velmarrow.qz.service") + " 2>&1",
                   {{"XDG_RUNTIME_DIR", run_dir.native()}, {"HOME", world.home.native()}});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

TEST(ServiceUnit, WithoutADataDirTheUnitSetsNoneAndTheDefaultIsRead) {
  World world;
  service::Where w;
  w.unit_dir = world.unit_dir();
  // A data_dir in Where is not an override by itself: the unit gets no Environment= line and
  // env_value reads back empty.
  w.data_dir = world.data;
  w.dry_run = true;
  ASSERT_TRUE(service::install(w, kQz).ok());
  auto text = slurp(world.unit_dir() / "dev.velmarrow.qz.service");
  EXPECT_EQ(text.find("Environment="), std::string::npos) << text;
  auto dd = service::installed_data_dir(world.unit_dir());
  ASSERT_TRUE(dd);
  EXPECT_FALSE(dd->env_value);
}

TEST(ServiceUnit, InstallStatusAndUninstallDriveTheServiceManager) {
  World world;
  fsys::create_directories(world.bin());
  fsys::copy_file(kQz, world.bin() / "qz");
  auto qz = (world.bin() / "qz").native();
  ASSERT_EQ(world.run({qz, "service", "install"}).exit_code, 0);
  EXPECT_FALSE(world.wait_version().empty());
  auto status = world.run({qz, "service", "status"});
  EXPECT_EQ(status.exit_code, 0);
  // rfind at position 0 is a prefix test; the pid after it differs between runs.
  EXPECT_EQ(status.out.rfind("qz service: active (pid ", 0), 0u) << status.out;
  auto gone = world.run({qz, "service", "uninstall"});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_NE(gone.out.find(" removed)"), std::string::npos) << gone.out;
  EXPECT_EQ(world.run({qz, "service", "status"}).out, "qz service: not loaded\n");
  auto again = world.run({qz, "service", "uninstall"});
  EXPECT_NE(again.out.find(" was not present)"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace qz::update::testing
