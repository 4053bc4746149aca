#pragma once
// listening_ports/: which TCP ports the user's programs listen on, and whose chat each is (port.list).
//
// The listening-port table: the TCP ports on which the user's programs listen, each attributed to the chat
// whose processes opened it. One table lives in the engine for the daemon's whole life.
//
// Locks. The state's mutex is an ordinary mutex held for short sections only (staleness check, snapshot,
// dial_first, the steps of a scan), never across a wait. The scan hold is async and kept by a scan for its
// whole run, so scans never overlap. The revision changes only under the state's mutex and is published
// after it is released, so equal revisions mean identical snapshots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"
#include "sys/listeners.hpp"

namespace qz::ports {

using IpAddr = std::variant<sys::Ipv4, sys::Ipv6>;

inline constexpr IpAddr kLoopback4 = sys::Ipv4{127, 0, 0, 1};
inline constexpr IpAddr kLoopback6 = sys::Ipv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Dotted decimal for IPv4, the RFC 5952 form for IPv6.
std::string to_text(const IpAddr& addr);

// Another root process listening on the same port as a row's representative.
struct PortOther {
  std::int32_t pid = 0;
  std::string process;
  std::string command;
  std::vector<std::string> addrs;
  bool operator==(const PortOther&) const = default;
};

// One listening port. Every field but `dial` is written to clients, in this order.
struct Port {
  std::uint16_t port = 0;
  bool reachable = false;          // some address is loopback or a wildcard
  std::vector<std::string> addrs;  // every distinct listening address, IPv4 first, numeric order
  std::int32_t pid = 0;            // the representative process
  std::string process;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  std::string kind;               // "agent" with a session, else "other"
  bool ignored = false;           // the daemon's or a harness's own port, a debugger port, or ephemeral
  std::uint64_t since_ms = 0;     // wall clock of the first sighting
  std::vector<PortOther> others;  // ascending pid
  std::optional<IpAddr> dial;     // the loopback address that reaches the representative
  bool operator==(const Port&) const = default;
};

// The table as `port.list` answers it: its revision and rows.
struct PortList {
  std::uint64_t rev = 0;
  std::vector<Port> ports;
};

// Per port, the wall-clock time of its first sighting and its listening sockets: what a scan hands to
// attribution once the port has settled.
using SettledPorts = std::map<std::uint16_t, std::pair<std::uint64_t, std::vector<sys::Listener>>>;

// Every duration and clock the table's behaviour depends on; tests shorten or fake them.
struct Options {
  std::function<rt::Clock::time_point()> now = [] { return rt::Clock::now(); };
  std::function<std::uint64_t()> wall_ms;                         // none: the system clock
  rt::Clock::duration stale_after = std::chrono::seconds(6);      // port.list scans first when older
  std::chrono::milliseconds max_wait{25000};                      // cap of a long poll
  rt::Clock::duration loop_period = std::chrono::seconds(3);      // scan loop's sleep between scans
  std::chrono::milliseconds demand_window{15000};                 // a client counts as looking this long
  rt::Clock::duration settle = std::chrono::seconds(3);           // a new port is published after this
  rt::Clock::duration full_scan_after = std::chrono::seconds(9);  // a longer pause makes a full scan
};

class LiveChats;

class Ports : public std::enable_shared_from_this<Ports> {
 public:
  explicit Ports(Options options = {});
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // The revision and the rows, read together under the state lock.
  PortList snapshot() const;
  // The dial address of the first row with this port; none when no row has it or it has no dial address.
  // Never scans.
  std::optional<IpAddr> dial_first(std::uint16_t port) const;

  // No scan yet, or the last one is older than `stale_after` (exactly the limit is still fresh).
  bool stale() const;

  std::uint64_t now_wall_ms() const;
  // Milliseconds since the table was made.
  std::uint64_t elapsed_ms() const;

  // ---- clients (`port.list`)

  // A client looked: counts from now for the demand window, starts the scan loop over `chats` the first
  // time (a task of the table's, holding both weakly), and wakes it.
  void demand(const rt::Executor& ex, std::weak_ptr<LiveChats> chats);
  // The answer at once, unless the client holds the current revision (`since`) and asks to wait: then it
  // comes once a newer revision is published or `wait` (capped at max_wait) has passed. A waiting client
  // counts as long-polling until it is answered or abandoned.
  rt::awaitable<PortList> answer(std::optional<std::uint64_t> since, std::chrono::milliseconds wait);

  // ---- the scan and its loop (scan.cpp)

  // Held by a scan for its whole run.
  rt::awaitable<rt::MutexGuard> hold_scan();
  struct ScanStart {
    bool full = false;                // every process of the user, not only the chats' trees and `known`
    std::vector<std::int32_t> known;  // the pids that listened at the last gathering
  };
  // Counts a scan and decides its reach: full at the first scan, after a pause, without chat roots, and
  // every tenth scan.
  ScanStart begin_scan(bool has_roots);
  // Records the pids and first sightings of this gathering's sockets; answers the ports that have settled.
  // After a pause, or at the first scan, every port counts as settled at once.
  SettledPorts settle(const std::vector<sys::Listener>& sockets);
  // Stamps the scan and, when the rows changed, takes them under a new revision and publishes it.
  void publish(std::vector<Port> rows);
  // A client asked within the demand window, or is long-polling now.
  bool looked_at() const;
  // Completes at the next wake-up (one is kept when none waits); aborted when the table goes.
  rt::awaitable<void> woken();
  // Sleeps loop_period.
  rt::awaitable<void> pause();

  const Options options;

 private:
  friend struct PortsForTests;
  class Waiting;

  struct State {
    std::vector<Port> rows;          // the last published rows, ascending port
    std::vector<std::int32_t> pids;  // the pids that held a listening socket at the last gathering
    std::optional<rt::Clock::time_point> last_scan;
    std::map<std::uint16_t, std::pair<rt::Clock::time_point, std::uint64_t>> first_seen;
    std::uint64_t rev = 0;
    std::uint64_t scans = 0;
  };

  rt::Notify wake_;  // wakes the scan loop; one wake-up is kept
  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<std::uint64_t> last_demand_ms_{0};  // since `created_`; 0: never asked
  std::atomic<std::uint64_t> waiters_{0};         // port.list calls long-polling now
  std::atomic<bool> loop_started_{false};
  rt::Mutex scan_lock_;
  rt::Watch<std::uint64_t>::Sender rev_tx_;
  const rt::Clock::time_point created_;
  // The scan loop; it holds the table and the chats weakly, so it ends with them. Last: it stops first.
  rt::TaskGroup tasks_;
};

}  // namespace qz::ports
