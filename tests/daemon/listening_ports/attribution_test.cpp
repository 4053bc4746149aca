// From real listening sockets to port rows: which process represents a port, which chat it belongs to and
// which loopback address reaches it. Each listener is a real process (python3) bound as the case needs.

#include "daemon/listening_ports/attribution.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/temp_dir.hpp"

namespace qz::ports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds each of `binds` ("addr" or "addr,v6only") on one port and listens; with "fork" a child holding the
// same sockets is made first (a preforking server). Writes its pid to the ready file once all listen, or
// "busy" when another process took the port first.
constexpr const char* kListener = R"(import socket,sys,os,time,errno
port=int(sys.argv[1]); ready=sys.argv[2]; fork=sys.argv[3]=="fork"
socks=[]
for spec in sys.argv[4:]:
    addr,_,flag=spec.partition(",")
    fam=socket.AF_INET6 if ":" in addr else socket.AF_INET
    s=socket.socket(fam)
    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
    if fam==socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1 if flag=="v6only" else 0)
    try:
        s.bind((addr,port))
    except OSError as e:
        if e.errno!=errno.EADDRINUSE: raise
        open(ready+".tmp","w").write("busy"); os.rename(ready+".tmp",ready); sys.exit(0)
    s.listen(); socks.append(s)
if fork and os.fork()==0:
    time.sleep(600); os._exit(0)
open(ready+".tmp","w").write(str(os.getpid())); os.rename(ready+".tmp",ready)
time.sleep(600)
)";

// A process group started by `sh -c`, killed whole at the end.
class Group {
 public:
  Group(const fs::path& cwd, const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"/bin/sh", "-c", "cd \"$0\" && " + script, cwd.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Group() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether every one of `addrs` can take a listener on `port` now.
bool free_on(std::uint16_t port, const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    const bool v6 = a.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      ::inet_pton(AF_INET6, a.c_str(), &sa.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
    if (rc != 0) return false;
  }
  return true;
}

class PortRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!free_on(0, {"::1"})) GTEST_SKIP() << "this machine has no IPv6 loopback";
    root = fs::canonical(tmp.path());
  }

  // A port below the ephemeral range that every address can take now.
  std::uint16_t pick_port(int attempt = 0) {
    const int base = 20000 + (::getpid() + attempt * 97) % 5000;
    for (int p = base; p < 32000; p += 7)
      if (free_on(static_cast<std::uint16_t>(p), {"127.0.0.1", "0.0.0.0", "::1", "::"}))
        return static_cast<std::uint16_t>(p);
    ADD_FAILURE() << "no free port";
    return 0;
  }

  // A listener in `cwd` (with a parent shell when `under_shell`), answering once it listens: (shell pid,
  // listener pid); nothing when another process took the port first.
  std::optional<std::pair<pid_t, pid_t>> listen(const fs::path& cwd, std::uint16_t port, std::vector<std::string> binds,
                                                bool fork = false, bool under_shell = false) {
    const fs::path ready = root / ("ready" + std::to_string(++made_));
    std::vector<std::string> args = {std::to_string(port), ready.string(), fork ? "fork" : "-"};
    args.insert(args.end(), binds.begin(), binds.end());
    // Under a shell the listener is the shell's child; otherwise the shell becomes it.
    const std::string run = std::string(under_shell ? "" : "exec ") + "python3 -c '" + kListener + "' \"$@\"" +
                            (under_shell ? " & wait" : "");
    groups_.push_back(std::make_unique<Group>(cwd, run, args));
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(ready);
    std::string said;
    in >> said;
    if (said == "busy") return std::nullopt;
    const pid_t pid = said.empty() ? 0 : static_cast<pid_t>(std::stol(said));
    EXPECT_GT(pid, 0) << "the listener did not start";
    return std::pair<pid_t, pid_t>{groups_.back()->pid(), pid};
  }

  struct Spec {
    fs::path cwd;
    std::vector<std::string> binds;
    bool fork = false;
    bool under_shell = false;
  };
  struct Listening {
    std::uint16_t port = 0;
    std::vector<std::pair<pid_t, pid_t>> started;  // (shell pid, listener pid) of each spec
  };
  // All of `specs` on one port that was free, tried again on another when a process outside the test took
  // it between the look and the bind.
  Listening listen_free(const std::vector<Spec>& specs) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      Listening out{pick_port(attempt), {}};
      const std::size_t before = groups_.size();
      for (const auto& spec : specs) {
        auto started = listen(spec.cwd, out.port, spec.binds, spec.fork, spec.under_shell);
        if (!started) break;
        out.started.push_back(*started);
      }
      if (out.started.size() == specs.size()) return out;
      groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(before), groups_.end());
    }
    ADD_FAILURE() << "every port tried was taken before the listener bound it";
    return Listening{0, std::vector<std::pair<pid_t, pid_t>>(specs.size())};
  }
  // One listener on a free port: (port, shell pid, listener pid).
  std::tuple<std::uint16_t, pid_t, pid_t> listen_one(Spec spec) {
    auto l = listen_free({std::move(spec)});
    return {l.port, l.started[0].first, l.started[0].second};
  }

  // The rows of the ports the given processes listen on, settled at once.
  std::vector<Port> rows(const std::vector<int>& pids, Context ctx) {
    SettledPorts settled;
    std::vector<int> all;
    for (int pid : pids) {
      auto tree = sys::descendants({pid});
      all.insert(all.end(), tree.begin(), tree.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const auto& l : sys::listeners_of(all)) {
      auto& entry = settled[l.port];
      entry.first = 5;
      entry.second.push_back(l);
    }
    return build(std::move(settled), std::move(ctx));
  }

  static Context quiet() {
    Context ctx;
    ctx.first = 60000;  // no test port is ephemeral
    ctx.last = 60999;
    return ctx;
  }

  qz::testing::TempDir tmp;
  fs::path root;

 private:
  int made_ = 0;
  std::vector<std::unique_ptr<Group>> groups_;
};

std::string dial_text(const Port& p) { return p.dial ? to_text(*p.dial) : "none"; }

// Which loopback address reaches a port follows from what it listens on exactly, then the family's
// wildcard, then a dual-stack :: for IPv4.
TEST_F(PortRows, TheDialAddressIsTheLoopbackThatReachesTheRepresentative) {
  struct Case {
    std::vector<std::string> binds;
    std::string addrs;
    std::string dial;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, "127.0.0.1", "127.0.0.1"},
      {{"::1"}, "::1", "::1"},
      {{"::"}, "::", "::1"},         // dual stack
      {{"::,v6only"}, "::", "::1"},  // IPv6 only, reached through ::1 alone
      {{"0.0.0.0"}, "0.0.0.0", "127.0.0.1"},
      {{"127.0.0.1", "::1"}, "127.0.0.1 ::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addrs);
    auto [port, shell, pid] = listen_one({root, c.binds});
    auto got = rows({pid}, quiet());
    ASSERT_EQ(got.size(), 1u);
    std::string addrs;
    for (const auto& a : got[0].addrs) addrs += (addrs.empty() ? "" : " ") + a;
    EXPECT_EQ(addrs, c.addrs);
    EXPECT_EQ(dial_text(got[0]), c.dial);
    EXPECT_TRUE(got[0].reachable);
    EXPECT_EQ(got[0].pid, pid);
    EXPECT_EQ(got[0].kind, "other");
    EXPECT_FALSE(got[0].ignored);
    EXPECT_TRUE(got[0].others.empty());
  }
}

// An IPv6-only :: and an IPv4 wildcard held by two unrelated processes: each is reached through its own
// family, and the one reached through ::1 represents the port.
TEST_F(PortRows, TwoUnrelatedListenersAreTwoRootsAndOneRepresentsThePort) {
  auto wildcards = listen_free({{root, {"::,v6only"}}, {root, {"0.0.0.0"}}});
  const pid_t v6 = wildcards.started[0].second, v4 = wildcards.started[1].second;
  auto got = rows({v6, v4}, quiet());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, v6);
  EXPECT_EQ(dial_text(got[0]), "::1");
  EXPECT_EQ(got[0].addrs, (std::vector<std::string>{"0.0.0.0", "::"}));
  ASSERT_EQ(got[0].others.size(), 1u);
  EXPECT_EQ(got[0].others[0].pid, v4);
  EXPECT_EQ(got[0].others[0].addrs, std::vector<std::string>{"0.0.0.0"});
  EXPECT_NE(got[0].others[0].command.find("python3"), std::string::npos);

  // Attributed to a chat, the IPv4 one represents the port however it is reached.
  fs::create_directories(root / "chat");
  auto shared = listen_free({{root / "chat", {"127.0.0.1"}}, {root, {"::1"}}});
  const pid_t chat = shared.started[0].second, plain = shared.started[1].second;
  Context ctx = quiet();
  ctx.dirs.emplace_back(root / "chat", "s-chat", 1);
  got = rows({chat, plain}, std::move(ctx));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, chat);
  EXPECT_EQ(got[0].session_id, "s-chat");
  EXPECT_EQ(got[0].kind, "agent");
  EXPECT_EQ(dial_text(got[0]), "127.0.0.1");
  ASSERT_EQ(got[0].others.size(), 1u);
  EXPECT_EQ(got[0].others[0].pid, plain);
}

// A server whose worker inherited its socket is one root: the parent.
TEST_F(PortRows, APreforkingServerIsOneRootWithNoOthers) {
  auto [port, shell, pid] = listen_one({root, {"127.0.0.1"}, /*fork=*/true});
  auto workers = sys::descendants({pid});
  ASSERT_GE(workers.size(), 2u);  // the worker holds the socket too
  auto got = rows({pid}, quiet());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, pid);
  EXPECT_TRUE(got[0].others.empty());
}

// The process tree names the chat first, whatever folder the server runs in; otherwise the deepest chat
// folder holding the server's, then the more recent chat; chat folders are compared resolved.
TEST_F(PortRows, ChatsAreFoundByProcessTreeThenByFolder) {
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "a", root / "link");

  // A listener under a harness (its parent shell) in a folder of another chat.
  auto [port, harness, child] = listen_one({root / "a" / "b" / "c", {"127.0.0.1"}, false, /*under_shell=*/true});
  std::vector<LiveSession> live = {
      {"s-tree", (root / "elsewhere").string(), harness, 1, harness},
      {"s-b", (root / "link" / "b").string(), std::nullopt, 1, 0},
  };
  Context ctx = resolve(live);
  ctx.first = 60000;
  ctx.last = 60999;
  auto got = rows({harness}, ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, child);
  EXPECT_EQ(got[0].session_id, "s-tree");

  // Without the harness among the owners: by folder, the deeper chat folder wins over a more recent one.
  live = {
      {"s-a", (root / "a").string(), std::nullopt, 9, 0},
      {"s-b", (root / "link" / "b").string(), std::nullopt, 1, 0},  // through the link
      {"s-out", (root / "elsewhere").string(), std::nullopt, 9, 0},
  };
  ctx = resolve(live);
  ctx.first = 60000;
  ctx.last = 60999;
  got = rows({harness}, ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].session_id, "s-b");
  // Equally deep: the more recent chat; on a full tie the later one.
  live = {{"s-old", (root / "a").string(), std::nullopt, 1, 0},
          {"s-new", (root / "a").string(), std::nullopt, 5, 0},
          {"s-old2", (root / "a").string(), std::nullopt, 1, 0}};
  got = rows({harness}, resolve(live));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].session_id, "s-new");
  live = {{"s-first", (root / "a").string(), std::nullopt, 3, 0},
          {"s-last", (root / "a").string(), std::nullopt, 3, 0}};
  got = rows({harness}, resolve(live));
  EXPECT_EQ(got[0].session_id, "s-last");
  // A folder outside every chat's, with no harness above it: no chat.
  live = {{"s-out", (root / "elsewhere").string(), std::nullopt, 9, 0}};
  got = rows({harness}, resolve(live));
  EXPECT_FALSE(got[0].session_id);
  EXPECT_EQ(got[0].kind, "other");
}

// A harness's or the daemon's own port, the debugger ports and ephemeral ports are of no interest.
TEST_F(PortRows, OwnDebuggerAndEphemeralPortsAreIgnored) {
  auto [port, shell, pid] = listen_one({root, {"127.0.0.1"}});
  EXPECT_FALSE(rows({pid}, quiet())[0].ignored);
  Context own = quiet();
  own.own.insert(pid);
  EXPECT_TRUE(rows({pid}, own)[0].ignored);
  Context ephemeral = quiet();
  ephemeral.first = port;
  ephemeral.last = port;
  EXPECT_TRUE(rows({pid}, ephemeral)[0].ignored);
  if (free_on(9229, {"127.0.0.1"})) {
    if (auto debugger = listen(root, 9229, {"127.0.0.1"})) {
      EXPECT_TRUE(rows({debugger->second}, quiet())[0].ignored);
    }
  }
}

}  // namespace
}  // namespace qz::ports
