#pragma once
// account/: this machine's link to the user's account: identity, P2P devices admitted, the site's calls.
//
// The machine's link to the user's Quillory account inside `qz serve`: account.json loaded at start, a link
// in progress, the last problem to show, the heartbeat and link-poll tasks, the cache of admission answers
// for relay connections, and the identity key. One object per daemon, shared by the account
// methods, the heartbeat, the link poll and the P2P connections. The daemon's assembly (app/) makes it once
// and stops it at the end of `qz serve`.
//
// Locks: `inner_` and `admissions_` are plain mutexes held for a few statements, never together and never
// across a site request, a sleep or the database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db/push.hpp"
#include "daemon/account/admission.hpp"
#include "daemon/account/identity.hpp"
#include "protocol/account.hpp"
#include "support/error.hpp"
#include "support/once_cell.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::account {

using protocol::account::AccountFile;
using protocol::account::AccountPending;
using protocol::account::AccountStatus;
using protocol::account::AccountUser;

// Time as the account's background work sees it; tests give their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t wall_ms() const;  // milliseconds since the Unix epoch; 0 before it
  virtual rt::Clock::time_point now() const;
  virtual rt::awaitable<void> sleep(std::chrono::milliseconds d);
};

struct Options {
  std::filesystem::path data_dir;
  std::shared_ptr<core::db::PushStore> db;  // none: no push devices are kept
  rt::Executor ex;                          // where the account's tasks run
  std::shared_ptr<Clock> clock;             // none: the real clocks
  // The machine's relay URLs for the site; none: the relays saved in p2p.json.
  std::function<std::vector<std::string>(const std::filesystem::path&)> relays;
  // The endpoint id while this process listens for P2P connections; none: it does not.
  std::function<std::optional<std::string>()> listening_id;
  std::chrono::milliseconds admit_limit{8000};  // one site question of an admission
  // Records P2P as on and starts listening, before a client's link starts; none: nothing to turn on.
  std::function<rt::awaitable<Result<void>>()> enable_p2p;
};

// The stand-in for turning P2P on until the endpoint does it: records it as on in p2p.json.
rt::awaitable<Result<void>> record_p2p_on(std::filesystem::path data_dir);

inline constexpr std::chrono::seconds kBeatEvery{120};

class Account final : public Admitter, public std::enable_shared_from_this<Account> {
 public:
  // Loads account.json (a bad one is logged and ignored) and starts the heartbeat when linked; otherwise
  // drops the account's phones.
  static std::shared_ptr<Account> create(Options options);
  ~Account() override;

  AccountStatus status();
  Result<IdentityKey> key();
  std::optional<std::string> linked_origin();
  void set_last_error(std::optional<std::string> text);
  // Drops the link on this machine; the text of a failure to delete account.json, if any.
  std::optional<std::string> forget(const std::string& reason);

  // Starts a link with the site; the pending link, or the text of why none started.
  rt::awaitable<Result<AccountPending>> link_start(std::optional<std::string> label);
  void link_cancel();
  // Tells the site and drops the link here; a text when something went wrong.
  rt::awaitable<std::optional<std::string>> unlink();

  void start_heartbeat();
  // One exchange with the site; the delay until the next one, or none when the heartbeat stops.
  rt::awaitable<std::optional<std::chrono::milliseconds>> beat();

  rt::awaitable<Admission> admit(PeerId peer, bool recheck) override;
  rt::WatchReceiver<std::uint64_t> revisions() override;

  // The account's tasks, for the connection records' re-checks too; stopped at shutdown.
  rt::TaskGroup& tasks() { return tasks_; }
  const Options& options() const { return opt_; }
  // Aborts the heartbeat, the link poll and the re-checks and waits for their end.
  rt::awaitable<void> stop();

 private:
  explicit Account(Options options);
  rt::awaitable<void> heartbeat_loop();
  rt::awaitable<void> poll_until_done(std::string origin, AccountPending pending, std::chrono::seconds interval,
                                      IdentityKey key);
  void finish_link(const AccountPending& mine, std::optional<AccountUser> user, std::string failure,
                   const std::string& origin);
  void drop_account_phones();
  std::vector<std::string> relays_for_site();

  struct Inner {
    std::optional<AccountFile> file;
    std::optional<AccountPending> pending;
    std::optional<std::string> last_error;
    rt::JoinHandle<void> heartbeat;
    rt::JoinHandle<void> link_poll;
  };
  struct Cached {
    bool admitted = false;
    rt::Clock::time_point until;
  };

  Options opt_;
  rt::WatchSender<std::uint64_t> revisions_;
  std::mutex inner_mu_;
  Inner inner_;
  std::mutex admissions_mu_;
  std::map<PeerId, Cached> admissions_;
  OnceCell<IdentityKey> key_cell_;
  rt::TaskGroup tasks_;
};

// The file after an approval: `user` replaces the user with its id or is appended; a file of another origin
// is started afresh.
AccountFile merged(std::optional<AccountFile> current, const std::string& origin, const AccountUser& user,
                   std::uint64_t now_ms);
Result<std::optional<AccountFile>> load_file(const std::filesystem::path& data_dir);
Result<void> save_file(const std::filesystem::path& data_dir, const AccountFile& file);
Result<void> remove_file(const std::filesystem::path& data_dir);

// The process-wide flag that the product's relay refuses this machine (set by the heartbeat).
void set_relay_refused(bool refused);
rt::WatchReceiver<bool> relay_refused();

// The machine's relay URLs as texts, as saved in p2p.json; empty when they cannot be read.
std::vector<std::string> relay_strings(const std::filesystem::path& data_dir);

// The machine's label: its node name without trailing ".local"s.
std::string host_label();

}  // namespace qz::account
