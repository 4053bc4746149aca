#pragma once
// Whether a P2P connection may be admitted as a device of the account this machine is linked to. The
// account asks the site and caches its answers (Admitter); each connection keeps one record shared by its
// streams, which asks once and re-checks the answer for as long as the connection lives. The connection
// layer only asks the record and turns the answer into a refusal.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::account {

struct Refusal {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

inline constexpr std::int64_t kNotAdmitted = -32002;
inline constexpr std::int64_t kAccountUnchecked = -32003;

struct Admission {
  enum class Kind { admitted, not_linked, refused, unchecked };
  Kind kind = Kind::not_linked;
  std::string reason;           // why the account site could not be asked (unchecked only)
  std::chrono::seconds ttl{0};  // how long an admission stays good (admitted only)

  static Admission admitted(std::chrono::seconds ttl = std::chrono::seconds(5)) { return {Kind::admitted, {}, ttl}; }
  static Admission not_linked() { return {Kind::not_linked, {}, {}}; }
  static Admission refused() { return {Kind::refused, {}, {}}; }
  static Admission unchecked(std::string reason) { return {Kind::unchecked, std::move(reason), {}}; }

  // None when admitted; otherwise the code and message the client is answered with.
  std::optional<Refusal> refusal() const;
  // "admitted", "not linked", "refused" or "site unavailable", for logs.
  std::string_view label() const;
  bool operator==(const Admission&) const = default;
};

using PeerId = std::array<std::uint8_t, 32>;

// Who answers admissions: the linked account.
class Admitter {
 public:
  virtual ~Admitter() = default;
  // `recheck` false may answer from the cache; true always asks the site.
  virtual rt::awaitable<Admission> admit(PeerId peer, bool recheck) = 0;
  // A receiver of the link's revision counter, marked as having seen the current value: every change means
  // admitted connections must be examined again.
  virtual rt::WatchReceiver<std::uint64_t> revisions() = 0;
};

// One connection's way to ask; it keeps its own time limit.
class ConnAdmission {
 public:
  virtual ~ConnAdmission() = default;
  virtual rt::awaitable<Admission> admit() = 0;
};

struct ConnAdmissionParts {
  std::shared_ptr<Admitter> admitter;
  std::function<void(std::string reason)> close;  // closes the connection (code 403) with the reason
  rt::WatchReceiver<bool> closed;                 // true once the connection has ended
  PeerId peer{};
  rt::TaskGroup* owner = nullptr;  // owns the re-check task; outlives the connection
  rt::Executor ex;
  // How long one admitter call may take; and the steady clock the re-check reads (tests inject both).
  std::chrono::milliseconds call_limit{8000};
  std::function<rt::Clock::time_point()> now;
  std::function<rt::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// The record of one P2P connection: asks the admitter once for all its streams; an admitted connection is
// re-checked after each time to live until it ends, and closed when the answer turns into a refusal, the
// link is dropped, or the site stays unavailable for twice the time to live.
std::shared_ptr<ConnAdmission> make_conn_admission(ConnAdmissionParts parts);

// The first 5 bytes of a peer's id as 10 hex digits, for logs.
std::string short_peer(const PeerId& peer);

}  // namespace qz::account
