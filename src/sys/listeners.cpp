/*
 * Answers questions about processes and their TCP listeners from /proc and a netlink socket dump,
 * keeping nothing between calls. Process lists and trees come from parsing each stat file into a
 * row and matching parent or group ids. Ports come from a join: the kernel's table of listening
 * sockets is keyed by inode, and the socket links in a process's fd folder supply the inodes to
 * look up. Only list_pids reports an error; the other public calls return less, or nothing, when
 * something cannot be read.
 */
#include "sys/listeners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>

#include "support/text.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

namespace {

// Reads a small /proc file whole; empty on failure.
bool read_small(const char* path, std::string& out) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  // Files in /proc commonly report a size of zero, so the length is found by reading to the end. A
  // read error also ends the loop and keeps what was read so far.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The whole text must be a number that fits an int: "12" gives 12, while "", "12a" and an
// overflowing value give nothing.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ProcRow {
  int pid;
  int ppid;
  int pgrp;
};

// ppid and pgrp from /proc/<pid>/stat; the command name may hold spaces and parentheses, so the fields
// are read after the last ')'.
std::optional<ProcRow> read_stat(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::string s;
  if (!read_small(path, s)) return std::nullopt;
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // ") S ppid pgrp ..."
  std::string_view rest(s);
  rest.remove_prefix(close + 1);
  int field = 0, ppid = 0, pgrp = 0;
  std::size_t i = 0;
  // For "42 (a b) S 1 42 ..." the rest is " S 1 42 ...": field 0 is the state and is skipped,
  // field 1 gives parent 1 and field 2 gives group 42.
  while (i < rest.size() && field < 3) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ') ++j;
    auto tok = rest.substr(i, j - i);
    if (field == 1) ppid = parse_int(tok).value_or(0);
    if (field == 2) pgrp = parse_int(tok).value_or(0);
    ++field;
    i = j;
  }
  if (field < 3) return std::nullopt;
  return ProcRow{pid, ppid, pgrp};
}

template <class F>
Result<void> for_each_pid(F&& f) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return Error::from_errno("opening /proc", errno);
  while (dirent* e = ::readdir(d.get())) {
    // Process folders are named by number without a leading zero, so this cheap test drops names
    // like "self" before parsing.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (auto pid = parse_int(e->d_name); pid && *pid > 0) f(*pid);
  }
  return {};
}

// Rows are read one after another, not at one instant, so parent links may disagree slightly; a
// process that ends before its stat is read is left out.
Result<std::vector<ProcRow>> snapshot() {
  std::vector<ProcRow> rows;
  QZ_TRY_VOID(for_each_pid([&](int pid) {
    if (auto r = read_stat(pid)) rows.push_back(*r);
  }));
  return rows;
}

}  // namespace

Result<std::vector<int>> list_pids(PidList kind, std::int32_t arg) {
  std::vector<int> out;
  if (kind == PidList::uid) {
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return Error::from_errno("opening /proc", errno);
    QZ_TRY_VOID(for_each_pid([&](int pid) {
      char name[16];
      std::snprintf(name, sizeof name, "%d", pid);
      struct stat st;
      // The owner of a /proc/<pid> folder stands in for the process's user, which avoids opening a
      // file per process. A failed lookup means the process is skipped.
      if (::fstatat(proc.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == static_cast<uid_t>(arg))
        out.push_back(pid);
    }));
  } else {
    QZ_TRY(auto rows, snapshot());
    for (const auto& r : rows)
      if ((kind == PidList::pgrp ? r.pgrp : r.ppid) == arg) out.push_back(r.pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> descendants(const std::vector<int>& roots) {
  // One snapshot of the table answers every group and child lookup of the walk.
  std::unordered_multimap<int, int> by_pgrp, by_parent;
  // If the table cannot be read, both maps stay empty and the result is just the positive roots.
  if (auto rows = snapshot()) {
    for (const auto& r : *rows) {
      by_pgrp.emplace(r.pgrp, r.pid);
      by_parent.emplace(r.ppid, r.pid);
    }
  }
  std::set<int> seen;
  std::deque<int> queue;
  // Each pid is queued only on its first sighting, so the walk ends even if a pid reused during
  // the snapshot makes the parent links form a loop.
  auto add = [&](int pid) {
    if (seen.insert(pid).second) queue.push_back(pid);
  };
  for (int root : roots) {
    if (root <= 0) continue;
    // A process group's id is its leader's pid, so looking up the root finds members only when a
    // group with that id exists.
    auto [b, e] = by_pgrp.equal_range(root);
    std::vector<int> members;
    for (auto it = b; it != e; ++it) members.push_back(it->second);
    std::sort(members.begin(), members.end());
    for (int m : members) add(m);
    add(root);
  }
  // With root 10, a row 11 (parent 10, group 10) and a row 12 (parent 11, group 12), the group
  // lookup adds 10 and 11, and the child lookup of 11 then adds 12 although it left the group.
  while (!queue.empty()) {
    int pid = queue.front();
    queue.pop_front();
    auto [b, e] = by_parent.equal_range(pid);
    for (auto it = b; it != e; ++it) add(it->second);
  }
  return {seen.begin(), seen.end()};
}

namespace {

struct SocketEntry {
  std::uint16_t port;
  std::variant<Ipv4, Ipv6> addr;
  bool v6_only;
};

// Every listening TCP socket of this network namespace, by inode, from the kernel's socket diagnostics.
std::unordered_map<std::uint64_t, SocketEntry> listening_sockets() {
  std::unordered_map<std::uint64_t, SocketEntry> out;
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return out;
  // A dump request covers one address family, so the two are asked in turn over the same socket,
  // the first answer being read to its end before the second request.
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = static_cast<std::uint32_t>(family);
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // The filter is a bit mask indexed by TCP state, so the kernel sends listening sockets only.
    msg.req.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) continue;
    // The buffer is read through nlmsghdr pointers and needs that type's alignment.
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    while (!done) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto len = static_cast<unsigned>(n);
      // One datagram may carry several messages, and a dump may span several datagrams, so only a
      // done or error message ends the outer loop normally.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_LISTEN) continue;
        SocketEntry e{ntohs(m->id.idiag_sport), Ipv4{}, false};
        if (m->idiag_family == AF_INET) {
          Ipv4 a;
          std::memcpy(a.data(), m->id.idiag_src, 4);
          e.addr = a;
        } else {
          Ipv6 a;
          std::memcpy(a.data(), m->id.idiag_src, 16);
          bool v6only = false;
          // What remains of the message after its header and fixed part is the attribute list, and
          // this length bounds the walk over it.
          int rta_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
          for (auto* rta = reinterpret_cast<rtattr*>(m + 1); RTA_OK(rta, rta_len); rta = RTA_NEXT(rta, rta_len)) {
            if (rta->rta_type == INET_DIAG_SKV6ONLY) v6only = *static_cast<std::uint8_t*>(RTA_DATA(rta)) != 0;
          }
          static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
          if (!v6only && std::memcmp(a.data(), mapped, 12) == 0) {
            Ipv4 v4;
            std::memcpy(v4.data(), a.data() + 12, 4);
            e.addr = v4;
          } else {
            e.addr = a;
          }
          e.v6_only = v6only;
        }
        out.emplace(m->idiag_inode, e);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Listener> listeners_of(const std::vector<int>& pids) {
  std::vector<Listener> out;
  if (pids.empty()) return out;
  // The socket table is taken once, before any descriptors are read, so a socket that starts
  // listening later is not reported. One shared by two processes is reported for both.
  const auto sockets = listening_sockets();
  if (sockets.empty()) return out;
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return out;
  std::vector<int> fds;
  char path[32], name[16], link[64];
  for (int pid : pids) {
    if (pid <= 0) continue;
    std::snprintf(path, sizeof path, "%d/fd", pid);
    Fd dfd(::openat(proc.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd.get()), ::closedir);
    if (!d) continue;
    // Released only after fdopendir succeeded: before that the Fd must close the descriptor, and
    // afterwards closing it twice would be an error.
    dfd.release();  // the stream owns it now
    fds.clear();
    while (dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
        if (auto fd = parse_int(e->d_name)) fds.push_back(*fd);
    }
    // Directory order is not promised to be numeric, and the result is to follow descriptor order.
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      std::snprintf(name, sizeof name, "%d", fd);
      ssize_t n = ::readlinkat(::dirfd(d.get()), name, link, sizeof link - 1);
      if (n <= 8 || std::memcmp(link, "socket:[", 8) != 0) continue;
      std::uint64_t inode = 0;
      // readlinkat adds no terminating zero, so n marks the end. For "socket:[12345]" n is 14, the
      // digits run from index 8 to 12, and index 13 must be the closing bracket.
      auto [p, ec] = std::from_chars(link + 8, link + n - 1, inode);
      if (ec != std::errc() || link[n - 1] != ']') continue;
      if (auto it = sockets.find(inode); it != sockets.end())
        out.push_back(Listener{pid, it->second.port, it->second.addr, it->second.v6_only});
    }
  }
  return out;
}

std::string c_chars(const char* chars, std::size_t size) {
  // Without a zero byte the whole array is used, so a completely filled one is not read past its
  // end.
  const char* end = static_cast<const char*>(std::memchr(chars, '\0', size));
  return text::lossy_utf8(std::string_view(chars, end ? static_cast<std::size_t>(end - chars) : size));
}

std::optional<ProcInfo> proc_info(int pid) {
  if (pid <= 0) return std::nullopt;
  // Only the stat file is required; a name, command line or folder that cannot be read leaves its
  // field at the default or fallback.
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcInfo info;
  info.ppid = static_cast<std::uint32_t>(stat->ppid);
  char path[64];
  std::string s;
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  if (read_small(path, s)) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    info.name = c_chars(s.data(), s.size());
  }
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  if (read_small(path, s)) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    // Arguments are separated by zero bytes: "ls\0-l\0" loses its trailing zero and becomes "ls
    // -l".
    std::replace(s.begin(), s.end(), '\0', ' ');
    info.command = text::lossy_utf8(s);
  }
  // Kernel threads and zombies have an empty command line.
  if (info.command.empty()) info.command = info.name;
  std::snprintf(path, sizeof path, "/proc/%d/cwd", pid);
  std::string cwd(4096, '\0');
  ssize_t n = ::readlink(path, cwd.data(), cwd.size());
  if (n > 0) {
    cwd.resize(static_cast<std::size_t>(n));
    info.cwd = std::filesystem::path(cwd);
  }
  return info;
}

}  // namespace qz::sys
