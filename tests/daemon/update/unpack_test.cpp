// Release archives that try to place something else than a plain `qz` in the download folder.

#include <gtest/gtest.h>

#include "daemon/update/release.hpp"
#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

TEST(Unpack, RefusesLinksAndPathsOutOfTheFolder) {
  World world;
  const std::string top = "qz-daemon-" + std::string(target_triple());
  struct Case {
    const char* name;
    std::string build;  // shell lines run in an empty folder "src" before it is packed
    std::string error;
  };
  const Case cases[] = {
      {"qz links out", "mkdir " + top + " && ln -s /bin/sh " + top + "/qz", "/" + top + "/qz: it is a symlink"},
      {"top links out", "mkdir real && cp /bin/true real/qz && ln -s real " + top, "/" + top + ": it is a symlink"},
      {"qz is a folder", "mkdir -p " + top + "/qz", "/" + top + "/qz: not a regular file"},
      {"no qz", "mkdir " + top, "unpacked archive missing expected binary at"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = world.tmp.path() / ("case" + std::to_string(n++));
    fsys::create_directories(dir / "src");
    fsys::create_directories(dir / "out");
    ASSERT_EQ(sh("cd " + q(dir / "src") + " && " + c.build + " && tar -cJf ../a.tar.xz .").exit_code, 0);
    auto r = unpack(dir / "a.tar.xz", dir / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A member that climbs out of the folder is refused by tar itself and lands nowhere.
  auto dir = world.tmp.path() / "climb";
  fsys::create_directories(dir / "out");
  spit(dir / "evil", "x");
  ASSERT_EQ(sh("cd " + q(dir) +
               " && python3 -c \"import tarfile; t = tarfile.open('a.tar.xz', 'w:xz'); "
               "t.add('evil', arcname='../evil'); t.add('evil', arcname='" +
               top + "/../../evil2'); t.close()\"")
                .exit_code,
            0);
  fsys::remove(dir / "evil");
  auto r = unpack(dir / "a.tar.xz", dir / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fsys::exists(dir / "evil"));
  EXPECT_FALSE(fsys::exists(dir / "evil2"));
  EXPECT_FALSE(fsys::exists(world.tmp.path() / "evil2"));
}

}  // namespace
}  // namespace qz::update::testing
