// Methods whose work waits on git or the file system wait off the daemon's async workers: while more of
// them than there are workers hang in a git that does not answer, another client is still served.

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "core/db/db.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/server/serve_process.hpp"
#include "protocol/ids.hpp"
#include "support/json/json.hpp"
#include "core/db/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::testing;

class SlowWorkServe : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git();
    root = fs::canonical(tmp.path());
    repo = root / "repo";
    gate = root / "gate";
    fs::create_directories(repo);
    fs::create_directories(gate);
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    // A git that notes each start and then waits while the gate is shut.
    const std::string real_git = sh_trim(root, "command -v git");
    ASSERT_FALSE(real_git.empty());
    fs::create_directories(root / "bin");
    {
      std::ofstream script(root / "bin" / "git");
      script << "#!/bin/sh\n"
             << ": > '" << gate.string() << "/started.'$$\n"
             << "while [ -e '" << gate.string() << "/shut' ]; do sleep 0.02; done\n"
             << "exec '" << real_git << "' \"$@\"\n";
    }
    fs::permissions(root / "bin" / "git", fs::perms::owner_all);
    data = root / "data";
    fs::create_directories(data);
    {
      auto db = qz::core::db::Db::open(data / "qz.sqlite3");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(
          qz::core::db::WorkspaceStore(*db)
              .upsert_workspace(qz::protocol::ids::workspace_key("local", repo.string()), "local", repo.string())
              .ok());
    }
    // The daemon takes the login shell's PATH first: the home's profile puts the gated git ahead.
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::ofstream(home / ".profile") << "PATH='" << (root / "bin").string() << "':\"$PATH\"; export PATH\n";
    const char* path = std::getenv("PATH");
    daemon.emplace(data, std::vector<std::string>{}, std::nullopt,
                   std::vector<std::string>{"HOME=" + home.string(),
                                            "PATH=" + (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(daemon->wait_listening()) << daemon->out() << daemon->err();
  }

  void shut() {
    for (const auto& e : fs::directory_iterator(gate)) fs::remove(e.path());
    std::ofstream(gate / "shut");
  }
  void open() { fs::remove(gate / "shut"); }
  bool git_started() {
    for (const auto& e : fs::directory_iterator(gate))
      if (e.path().filename().string().rfind("started.", 0) == 0) return true;
    return false;
  }

  TempDir tmp;
  fs::path root, repo, gate, data;
  std::optional<ServeProcess> daemon;
};

TEST_F(SlowWorkServe, ASlowGitHoldsNoOtherRequest) {
  const std::string at = repo.string();
  struct Case {
    std::string method, params;
  };
  const std::vector<Case> cases = {
      {"worktree.list", R"({"workspace_path":")" + at + R"("})"},
      {"worktree.unattached", R"({"workspace_path":")" + at + R"("})"},
      {"worktree.diff", R"({"worktree_path":")" + at + R"(","base_ref":"main"})"},
      {"git.forge", R"({"path":")" + at + R"("})"},
      {"git.push", R"({"path":")" + at + R"("})"},
      {"git.commit", R"({"path":")" + at + R"(","message":"m"})"},
      {"fs.search", R"({"workspace_path":")" + at + R"(","query":"a"})"},
  };
  // More slow requests than the daemon has async workers.
  const unsigned slow = std::max(1u, std::thread::hardware_concurrency()) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    shut();
    int held = connect_unix(data / "qz.sock");
    ASSERT_GE(held, 0);
    std::string lines;
    for (unsigned i = 1; i <= slow; ++i)
      lines += R"({"id":)" + std::to_string(i) + R"(,"method":")" + c.method + R"(","params":)" + c.params + "}\n";
    ASSERT_EQ(::send(held, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(::qz::testing::eventually([&] { return git_started(); }, std::chrono::seconds(60)))
        << c.method << " runs git";

    int other = connect_unix(data / "qz.sock");
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange_line(other, R"({"id":1,"method":"hello"})").rfind(R"({"id":1,"result":)", 0), 0u);
    const std::string listed = exchange_line(other, R"({"id":2,"method":"workspace.list"})");
    EXPECT_EQ(listed.rfind(R"({"id":2,"result":)", 0), 0u) << listed;
    ::close(other);

    open();
    for (unsigned i = 1; i <= slow; ++i) {
      // An empty line, which the daemon skips, then the next answer.
      const std::string reply = exchange_line(held, "");
      ASSERT_FALSE(reply.empty()) << "answer " << i << " of " << slow;
    }
    ::close(held);
  }
}

// The Slack settings are a file read on first use: here a FIFO, whose first read waits until the test closes
// its end (the others wait for that one). More such requests than there are workers leave another client served.
TEST(SlowFileServe, ASlackSettingsReadThatWaitsHoldsNoOtherRequest) {
  TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data);
  const fs::path settings = data / "slack.json";
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();

  // One waiting request on each of more connections than the daemon has workers: a worker that waited on
  // the file itself would leave the next client unserved.
  const unsigned slow = std::max(1u, std::thread::hardware_concurrency()) + 1;
  std::vector<int> held;
  for (unsigned i = 0; i < slow; ++i) {
    held.push_back(connect_unix(data / "qz.sock"));
    ASSERT_GE(held.back(), 0);
    const std::string line = R"({"id":1,"method":"slack.status"})"
                             "\n";
    ASSERT_EQ(::send(held.back(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }

  // A writer opens without waiting only once a reader has the FIFO open; that reader then waits in read
  // until this end closes.
  int writer = -1;
  ASSERT_TRUE(::qz::testing::eventually(
      [&] {
        writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      },
      std::chrono::seconds(60)));

  int other = connect_unix(data / "qz.sock");
  ASSERT_GE(other, 0);
  EXPECT_EQ(exchange_line(other, R"({"id":1,"method":"hello"})").rfind(R"({"id":1,"result":)", 0), 0u);
  ::close(other);

  // Empty settings end every read.
  ::close(writer);
  for (unsigned i = 0; i < slow; ++i) {
    const std::string reply = exchange_line(held[i], "");
    EXPECT_NE(reply.find(R"("result":)"), std::string::npos) << "answer " << i + 1 << " of " << slow << ": " << reply;
    ::close(held[i]);
  }
}

// A file system of the test's own, mounted with FUSE and served by a thread of the test: a folder "sub" at its
// root. Listing a folder and making one wait while the gate is shut: no ordinary file can make the folder
// picker's status and directory calls wait.
class StallingFs {
 public:
  explicit StallingFs(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    fuse_operations ops{};
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
      std::memset(st, 0, sizeof *st);
      if (std::strcmp(path, "/") != 0 && std::strcmp(path, "/sub") != 0) return -ENOENT;
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    };
    ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) -> int {
      self()->wait_gate();
      fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
      fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
      if (std::strcmp(path, "/") == 0) fill(buf, "sub", nullptr, 0, fuse_fill_dir_flags{});
      return 0;
    };
    ops.mkdir = [](const char*, mode_t) -> int {
      self()->wait_gate();
      return -EACCES;
    };
    const char* argv[] = {"qz-test-fs"};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    // fuse_new may have added to the arguments, in storage of their own.
    fuse_opt_free_args(&args);
    if (!fuse_) return;
    if (fuse_mount(fuse_, at_.c_str()) != 0) {
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      return;
    }
    loop_ = std::thread([f = fuse_] { fuse_loop(f); });
  }
  ~StallingFs() {
    open_gate();
    if (!fuse_) return;
    // Unmounting ends the loop: the kernel severs the connection and the loop's read of the device returns.
    // The device is closed only after the loop ends, never under its read; should the mount be busy, a lazy
    // unmount severs it once the last user lets go. Where neither is allowed, closing the device ends it.
    fuse_exit(fuse_);
    if (::umount2(at_.c_str(), 0) == 0 || ::umount2(at_.c_str(), MNT_DETACH) == 0) {
      loop_.join();
      fuse_unmount(fuse_);
    } else {
      fuse_unmount(fuse_);
      loop_.join();
    }
    fuse_destroy(fuse_);
  }
  StallingFs(const StallingFs&) = delete;
  StallingFs& operator=(const StallingFs&) = delete;

  bool mounted() const { return fuse_ != nullptr; }
  void shut_gate() {
    std::lock_guard lock(mu_);
    shut_ = true;
    waiting_ = 0;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  bool someone_waits() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  static StallingFs* self() { return static_cast<StallingFs*>(fuse_get_context()->private_data); }
  void wait_gate() {
    std::unique_lock lock(mu_);
    if (shut_) ++waiting_;
    cv_.wait(lock, [&] { return !shut_; });
  }

  fs::path at_;
  fuse* fuse_ = nullptr;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  int waiting_ = 0;
};

// The folder picker's listing and its new folder wait on a file system that does not answer; with more such
// requests than there are workers, another client is still served, and each waiting request is answered once
// the file system answers.
TEST(SlowFileServe, AFolderPickerWaitingOnItsFileSystemHoldsNoOtherRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the test's own FUSE file system needs root";
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data";
  fs::create_directories(data);
  StallingFs stalling(root / "mnt");
  if (!stalling.mounted()) GTEST_SKIP() << "no FUSE here (/dev/fuse missing or the mount refused)";
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();

  const std::string mnt = (root / "mnt").string();
  struct Case {
    std::string method, params, answer;
  };
  const std::vector<Case> cases = {
      {"fs.list", R"({"path":")" + mnt + R"("})", R"("name":"sub")"},
      {"fs.mkdir", R"({"parent":")" + mnt + R"(","name":"new"})", "Permission denied"},
  };
  // One waiting request on each of more connections than the daemon has workers: a worker that waited in
  // the file system itself would leave the next client unserved.
  const unsigned slow = std::max(1u, std::thread::hardware_concurrency()) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    stalling.shut_gate();
    std::vector<int> held;
    for (unsigned i = 0; i < slow; ++i) {
      held.push_back(connect_unix(data / "qz.sock"));
      ASSERT_GE(held.back(), 0);
      const std::string line = R"({"id":1,"method":")" + c.method + R"(","params":)" + c.params + "}\n";
      ASSERT_EQ(::send(held.back(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    }
    ASSERT_TRUE(::qz::testing::eventually([&] { return stalling.someone_waits(); }, std::chrono::seconds(60)));

    int other = connect_unix(data / "qz.sock");
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange_line(other, R"({"id":1,"method":"hello"})").rfind(R"({"id":1,"result":)", 0), 0u);
    ::close(other);

    stalling.open_gate();
    for (unsigned i = 0; i < slow; ++i) {
      // An empty line, which the daemon skips, then the answer.
      const std::string reply = exchange_line(held[i], "");
      EXPECT_NE(reply.find(c.answer), std::string::npos) << "answer " << i + 1 << " of " << slow << ": " << reply;
      ::close(held[i]);
    }
  }
}

}  // namespace
