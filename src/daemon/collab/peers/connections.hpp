#pragma once
// Calls to the daemons of the user's other machines: at most one authenticated connection per linked
// machine, cached and reused for every call until a call through it fails. A dial opens the endpoint's
// stream, presents the link's token ("auth") and introduces this daemon ("hello"); the other daemon then
// serves the connection at the collaboration peer scope.
//
// A call waits 20 s for its answer (60 s for "collab.wait"), a dial 20 s; a call is tried a second time
// only when its request surely did not leave (a closed cached connection, a failed dial). Whether each
// machine answered its last call is kept for the links' listing.
//
// The links themselves (which machines, their tokens and pairing strings) are not kept here: `LinkLookup`
// reads them. Each map has its own std::mutex, held for a lookup or a change, never across a wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "daemon/collab/peers/call_error.hpp"
#include "daemon/collab/peers/endpoint.hpp"

namespace qz::collab::peers {

using namespace std::chrono_literals;

// What a call needs of one link.
struct PeerLink {
  std::string machine;
  std::string machine_name;
  // Presented in "auth": the link's own token, else the one its pairing string carries.
  std::string token;
  // Where the machine is found; none when the link's pairing string does not read, and every dial fails
  // with `unreadable`.
  std::optional<DialTarget> target;
  std::string unreadable;
};

// The link of a machine id (compared byte for byte), or none when it is not linked.
using LinkLookup = std::function<std::optional<PeerLink>(std::string_view machine)>;

struct PeerDeadlines {
  std::chrono::milliseconds call = 20s;  // an answer, also to "auth" and "hello"
  std::chrono::milliseconds wait = 60s;  // the answer to "collab.wait"
  std::chrono::milliseconds dial = 20s;  // connecting, "auth" and "hello" together

  // The test switch QZ_PEER_DEADLINES_MS: "call,wait,dial" in milliseconds, each above zero, shortens them
  // for tests of whole daemons. Unset, or not of that form: the defaults.
  static PeerDeadlines from_switch(const char* value);
};

// Why a call to another machine failed: not linked (no `call`), the other daemon's error answer (`call`
// is Rpc, `context` empty), "{name} ({method})" over the call's failure, or an answer that does not read
// as the method's (`unreadable`, the reader's complaint; `context` is the method).
struct PeerError {
  std::string context;
  std::optional<CallError> call;
  std::optional<std::string> unreadable = std::nullopt;

  // "machine m isn't linked"; the Rpc message alone; "name (method): cause"; "method: unreadable answer: why".
  std::string text() const;
};

using PeerResult = Answer<PeerError>;

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // `client_version` goes in "hello" (the release without build metadata).
  Connections(LinkLookup links, std::shared_ptr<Endpoint> endpoint, std::string client_version,
              PeerDeadlines deadlines = {});

  // Runs `method` on the daemon of `machine`. The caller holds a shared handle to this object.
  rt::awaitable<PeerResult> call(std::string machine, std::string method, json::Value params);

  // Whether the machine answered the last call made to it (false before any).
  bool reachable(std::string_view machine) const;
  // Records whether the machine answered; every call does this itself.
  void mark(const std::string& machine, bool answered);
  // The link of `machine` changed or went: its cached connection and its mark go.
  void forget(std::string_view machine);
  // At shutdown: every cached connection goes, then the endpoint closes.
  rt::awaitable<void> close();

  const PeerDeadlines& deadlines() const { return deadlines_; }

  // Whether a usable connection to `machine` is cached (for tests).
  bool connected(std::string_view machine) const;

 private:
  struct Cached {
    std::shared_ptr<void> connection;
    std::shared_ptr<NdjsonConn> rpc;
  };
  rt::awaitable<Result<Opened>> dial(PeerLink link);
  std::shared_ptr<NdjsonConn> cached(const std::string& machine) const;
  // Removes the machine's cached connection, whichever it is now; or only while it is `only`.
  void forget_connection(const std::string& machine);
  void forget_connection(const std::string& machine, const NdjsonConn* only);

  LinkLookup links_;
  std::shared_ptr<Endpoint> endpoint_;
  std::string client_version_;
  PeerDeadlines deadlines_;

  mutable std::mutex conns_mutex_;
  std::unordered_map<std::string, Cached> conns_;
  mutable std::mutex marks_mutex_;
  std::unordered_map<std::string, bool> marks_;
};

}  // namespace qz::collab::peers
