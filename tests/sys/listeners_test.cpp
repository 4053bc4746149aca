/*
 * Compares what the process queries report with sockets and processes the tests set up themselves.
 * Listening sockets are bound to port 0, and the port the kernel picked is read back to find each
 * one in the result. The process tests start a small shell tree, poll until it has its full shape,
 * and then check parent, group and user lookups against it.
 */
#include "sys/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "common/reaper.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"

namespace {

using qz::sys::Fd;
using qz::sys::Ipv4;
using qz::sys::Ipv6;
using qz::testing::eventually;
using qz::testing::reaper;

// The storage is large enough for either family, and the family the kernel filled in decides which
// port field is read. The result is in host byte order.
std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The port stays 0, so the kernel picks a free one and parallel runs do not collide. The caller
// owns the returned descriptor.
int listen_v4(const char* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// -1 when the machine has no IPv6.
int listen_v6(const char* addr, int v6only) {
  // IPV6_V6ONLY has to be set before the bind, which is why the option comes first below. A kernel
  // with IPv6 but without the requested address fails at the bind instead, and gives -1 as well.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Ipv6 v6(const char* text) {
  Ipv6 a;
  ::inet_pton(AF_INET6, text, a.data());
  return a;
}

TEST(Listeners, AddressFamilyMatrix) {
  Fd v4{listen_v4("127.0.0.1")};
  Fd only6{listen_v6("::1", 1)};
  Fd dual{listen_v6("::", 0)};
  Fd mapped{listen_v6("::ffff:127.0.0.1", 0)};
  if (only6.get() < 0 || dual.get() < 0 || mapped.get() < 0) GTEST_SKIP() << "no IPv6 on this machine";
  // Not listening: a UDP socket and a connected TCP pair.
  Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  // The accepted end has the same local port as the `v4` listener. A lookup that ignored the
  // socket state would report that port twice.
  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(local_port(v4.get()));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Fd accepted{::accept4(v4.get(), nullptr, nullptr, SOCK_CLOEXEC)};

  const int me = ::getpid();
  auto all = qz::sys::listeners_of({me});
  std::vector<qz::sys::Listener> ours;
  // Collecting in the order of the descriptors makes the comparison below independent of the order
  // in which `listeners_of` returns its entries.
  for (int fd : {v4.get(), only6.get(), dual.get(), mapped.get()}) {
    auto port = local_port(fd);
    for (auto& l : all)
      if (l.port == port) ours.push_back(l);
  }
  std::vector<qz::sys::Listener> want = {
      {me, local_port(v4.get()), Ipv4{127, 0, 0, 1}, false},
      {me, local_port(only6.get()), v6("::1"), true},
      {me, local_port(dual.get()), v6("::"), false},
      {me, local_port(mapped.get()), Ipv4{127, 0, 0, 1}, false},
  };
  EXPECT_EQ(ours, want);
  EXPECT_EQ(all.size(), 4u);  // nothing else of this test process listens
  EXPECT_TRUE(qz::sys::listeners_of({}).empty());
  EXPECT_TRUE(qz::sys::listeners_of({0, -3}).empty());
}

// Kills the whole process group when the test ends, also on an early return from an assertion.
// `root` must hold a real group leader: with 0 the signal would go to the test's own group.
// Processes in another session are not reached.
struct Tree {
  int root = 0;
  ~Tree() { ::kill(-root, SIGKILL); }
};

TEST(Descendants, WholeTreeIncludingChildrenThatLeftTheGroup) {
  qz::testing::TempDir dir;
  // root (group leader) -> a (same group), b (new session) -> c
  auto s = qz::sys::spawn_in_new_session(reaper(), "sh", {"-c", "sleep 1000 & setsid sh -c 'sleep 1000 & wait' & wait"},
                                         {}, dir / "tree.log");
  ASSERT_TRUE(s.ok());
  Tree tree{static_cast<int>(s->pid)};
  std::vector<int> kids, grandkids;
  // The shells need time to fork, so the tree is polled until root has two children and those have
  // one between them. `grandkids` is cleared each round, or earlier finds would be counted again.
  ASSERT_TRUE(eventually([&] {
    kids = *qz::sys::list_pids(qz::sys::PidList::ppid, tree.root);
    grandkids.clear();
    for (int k : kids) {
      auto gs = qz::sys::list_pids(qz::sys::PidList::ppid, k);
      grandkids.insert(grandkids.end(), gs->begin(), gs->end());
    }
    return kids.size() == 2 && grandkids.size() == 1;
  }));
  // The order of `kids` does not tell a from b, but the group does. By now b has left root's
  // group, since c is started by the shell that runs after `setsid`.
  int b = 0;
  for (int k : kids)
    if (::getpgid(k) != tree.root) b = k;
  ASSERT_NE(b, 0);
  std::vector<int> want = {tree.root, kids[0], kids[1], grandkids[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(qz::sys::descendants({tree.root}), want);
  // Naming a process that is also below another root must not list it twice, and the 0 is ignored.
  EXPECT_EQ(qz::sys::descendants({tree.root, kids[0], 0}), want);
  EXPECT_TRUE(qz::sys::descendants({0, -5}).empty());

  auto members = *qz::sys::list_pids(qz::sys::PidList::pgrp, tree.root);
  EXPECT_EQ(members.size(), 2u);  // root and a; b left with its own session
  auto mine = *qz::sys::list_pids(qz::sys::PidList::uid, static_cast<std::int32_t>(::geteuid()));
  // `std::includes` needs both ranges in ascending order, so this also relies on `list_pids`
  // returning sorted pids.
  EXPECT_TRUE(std::includes(mine.begin(), mine.end(), want.begin(), want.end()));

  auto info = qz::sys::proc_info(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sh");
  // The arguments are joined by single spaces; the quotes are gone because the outer shell
  // consumed them.
  EXPECT_EQ(info->command, "sh -c sleep 1000 & wait");
  EXPECT_EQ(info->ppid, static_cast<std::uint32_t>(tree.root));
  EXPECT_EQ(info->cwd, std::filesystem::current_path());

  // The root gone: it and the rest of its former group remain, the child in its own session does not.
  ::kill(tree.root, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !qz::sys::proc_info(tree.root); }));
  int a = kids[0] == b ? kids[1] : kids[0];
  // With root dead, a no longer has it as parent and can be found only through its group id, which
  // is still root's pid.
  auto after = qz::sys::descendants({tree.root});
  EXPECT_EQ(after, (std::vector<int>{std::min(tree.root, a), std::max(tree.root, a)}));
  ::kill(-b, SIGKILL);
}

TEST(ProcInfo, GoneProcessAndCChars) {
  EXPECT_FALSE(qz::sys::proc_info(0));
  EXPECT_FALSE(qz::sys::proc_info(-1));
  const char name[8] = {'z', 's', 'h', '\0', 'x', 'x', 'x', 'x'};
  // The text ends at the first NUL, or at the given size when there is none, as in the three-byte
  // case below. There the byte 0xff, never valid in UTF-8, becomes U+FFFD.
  EXPECT_EQ(qz::sys::c_chars(name, sizeof name), "zsh");
  const char full[3] = {'a', '\xff', 'b'};
  EXPECT_EQ(qz::sys::c_chars(full, sizeof full), "a\uFFFDb");
  auto me = qz::sys::proc_info(::getpid());
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->name.empty());
  EXPECT_NE(me->command.find("qz_sys_tests"), std::string::npos);
}

}  // namespace
