#include "sys/power.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"

namespace {

using qz::testing::TempDir;
namespace fsys = std::filesystem;

class FakeBus : public qz::sys::InhibitBus {
 public:
  std::vector<std::vector<std::string>> calls;
  int peer = -1;  // our end of the pipe handed out as the inhibitor
  qz::Result<int> inhibit(const std::string& what, const std::string& who, const std::string& why,
                          const std::string& mode) override {
    calls.push_back({what, who, why, mode});
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    peer = p[0];
    return p[1];
  }
};

TEST(Power, HoldIsReleasedWhenDropped) {
  FakeBus bus;
  {
    auto h = qz::sys::hold(std::string_view("Quillory: agents\0are working", 28), bus);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(bus.calls.size(), 1u);
    EXPECT_EQ(bus.calls[0], (std::vector<std::string>{"idle", "qz", "Quillory: agents are working", "block"}));
    auto moved = std::move(*h);
    char c;
    ::fcntl(bus.peer, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(bus.peer, &c, 1), -1);  // still held: no end-of-file yet
  }
  char c;
  EXPECT_EQ(::read(bus.peer, &c, 1), 0);  // the inhibitor descriptor was closed
  ::close(bus.peer);
}

TEST(Power, RealLogindOrItsFailureShape) {
  auto h = qz::sys::hold("Quillory: agents are working");
  if (h.ok()) {
    EXPECT_GE(h->fd(), 0);
    EXPECT_TRUE(::fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);
    return;
  }
  // No system bus or no logind here (CI): every hold fails the same way, and the daemon runs on.
  const auto text = h.error().to_string();
  EXPECT_TRUE(text.rfind("logind Inhibit failed (", 0) == 0 || text.find("libsystemd") != std::string::npos) << text;
  auto again = qz::sys::hold("Quillory: agents are working");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), h.error().kind());
}

TEST(Power, LoadFailureTexts) {
  EXPECT_EQ(qz::sys::try_load_systemd("libqz-no-such-library.so.0"), "libsystemd is not available on this system");
  EXPECT_EQ(qz::sys::try_load_systemd("libc.so.6"), "sd_bus_open_system is not available in this libsystemd");
}

void supply(const fsys::path& root, const std::string& name, std::map<std::string, std::string> files) {
  fsys::create_directories(root / name);
  for (auto& [k, v] : files) qz::testing::write_file(root / name / k, v + "\n");
}

TEST(Power, SourceFromThePowerSupplyClass) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> supplies;
    std::optional<bool> want;
  };
  // clang-format off
  const Case cases[] = {
      {"laptop on mains", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {"laptop on battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {"unplugged, battery full", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, true},
      {"usb-c charger", {{"ucsi", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, false},
      {"ups discharging", {{"ups", {{"type", "UPS"}, {"status", "Discharging"}}}}, true},
      {"only a mouse battery", {{"hid", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, std::nullopt},
      {"desktop with no supplies", {}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, files] : c.supplies) supply(dir.path(), name, files);
    EXPECT_EQ(qz::sys::power_source(dir.path()), c.want) << c.what;
  }
  EXPECT_EQ(qz::sys::power_source("/no/such/folder"), std::nullopt);
}

// The supply files are read through close-on-exec descriptors: a harness spawned while the daemon polls
// the power source must not inherit them. A FIFO holds the reader inside its read so its descriptor can be
// inspected.
TEST(Power, SupplyFilesAreReadThroughCloseOnExecDescriptors) {
  TempDir dir;
  fsys::create_directories(dir / "AC");
  const auto fifo = dir / "AC" / "type";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<bool> got = true;
  std::thread reader([&] { got = qz::sys::power_source(dir.path()); });
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has opened its end
  int reader_fd = -1;
  EXPECT_TRUE(qz::testing::eventually([&] {
    for (const auto& e : fsys::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      int fd = std::stoi(e.path().filename().native());
      if (fd != writer && fsys::read_symlink(e.path(), ec) == fifo) reader_fd = fd;
    }
    return reader_fd >= 0;
  }));
  const int flags = reader_fd >= 0 ? ::fcntl(reader_fd, F_GETFD) : -1;
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << reader_fd;
  EXPECT_EQ(::write(writer, "Mains\n", 6), 6);
  ::close(writer);
  reader.join();
  EXPECT_EQ(got, std::nullopt);  // mains without an "online" file says nothing
}

}  // namespace
