/*
 * Links this machine to an account and unlinks it, choosing between two routes by asking the
 * daemon's socket for its account status first. With a daemon running, the work is done by its
 * account methods and the command polls the status; without one, the command talks to the site and
 * writes the account file itself. Both login routes show a code, then wait in steps that Ctrl-C
 * can end through one process-wide flag.
 */
#include "daemon/cli/account/cli.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "core/settings/account_file.hpp"
#include "daemon/account/account.hpp"
#include "daemon/account/site_calls.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/update/client.hpp"
#include "support/json/json.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"

namespace qz::account_cli {

namespace fsys = std::filesystem;
namespace pa = protocol::account;
using namespace std::chrono_literals;

namespace {

// The only thing the signal handler touches: it stores the flag, and the waiting loop does the
// rest.
std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted.store(true); }

// Ctrl-C ends the wait instead of the process while it is installed.
class InterruptWatch {
 public:
  // Clears the flag before the handler goes in, so a Ctrl-C caught in an earlier wait doesn't
  // cancel this one. The flag is shared by the whole process, so one watch at a time.
  InterruptWatch() {
    interrupted.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_);
  }
  // Puts back the action that was in force before, on each way out of the login.
  ~InterruptWatch() { ::sigaction(SIGINT, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Sleeps `d` in short steps; false when Ctrl-C came first.
bool wait_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The steady clock keeps the wait at its length when the system time is changed. Steps of at
  // most 100 ms mean a Ctrl-C is noticed within about that time, even in a long wait.
  while (std::chrono::steady_clock::now() < until) {
    if (interrupted.load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(100ms, d));
  }
  return !interrupted.load();
}

// The wall clock, because it is compared with the code's expiry time. A clock set before 1970
// gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void show_code(const pa::AccountPending& p) {
  std::cerr << "To link this machine to your Quillory account, open\n\n  " << p.verification_url << "\n\n"
            << std::flush;
  std::cerr << "and approve the code " << p.user_code << " (expires in " << minutes_left(p.expires_at_ms, wall_now_ms())
            << " min). Waiting\u2026\n"
            << std::flush;
}

void linked_line(const pa::AccountUser& user) { std::cout << "Linked to " << shown_name(user) << "\n" << std::flush; }

// For use after the daemon has answered once: here a refused connection is an error too, where
// daemon() takes it to mean that none is running.
Result<pa::AccountStatus> call_status(const fsys::path& socket) {
  auto answer = update::call(socket, "account.status", json::Value::object());
  if (auto* e = std::get_if<update::CallErr>(&answer)) return Error("the gateway stopped answering: " + e->display());
  return parse_status(std::get<json::Value>(answer));
}

// Starts the link in the daemon, then polls its status until the pending link is gone. The outcome
// is read by comparing the users with `before`, which must have been taken before the link was
// started.
Result<void> login_via_daemon(const fsys::path& socket, const std::optional<std::string>& label,
                              const pa::AccountStatus& before) {
  json::Value params = json::Value::object();
  if (label) params["label"] = *label;
  auto started = update::call(socket, "account.link_start", params);
  if (auto* e = std::get_if<update::CallErr>(&started)) return Error(e->display());
  auto pending = json::from_tree<pa::AccountPending>(std::get<json::Value>(started));
  if (!pending.ok()) return std::move(pending).error().context("reading account.link_start");
  show_code(*pending);
  // Installed only for the wait: until the code is shown, Ctrl-C keeps the effect it had.
  InterruptWatch watch;
  for (;;) {
    // On Ctrl-C the daemon is asked to drop its pending link. The answer is ignored, since the
    // command ends as cancelled either way.
    if (!wait_for(1s)) {
      (void)update::call(socket, "account.link_cancel", json::Value::object());
      return Error("cancelled");
    }
    auto now = call_status(socket);
    if (!now.ok()) return std::move(now).error();
    if (now->pending) {
      // Still the link started above. A different pending one means somebody else began a link,
      // whose result must not be reported as this one's.
      if (*now->pending == *pending) continue;
      return Error("another link was started on this machine meanwhile");
    }
    // An error counts as this link's failure only when no new user shows. With users {a} before
    // and {a, b} now, b was linked, so the loop below reports success despite the error.
    if (now->last_error && (!now->linked || now->users == before.users)) return Error(*now->last_error);
    if (now->users.empty()) return Error("the link was not completed");
    for (const auto& u : now->users)
      if (std::find(before.users.begin(), before.users.end(), u) == before.users.end()) {
        linked_line(u);
        return {};
      }
    // Reached when each user was there before and no error was left, as when an account already
    // linked is approved again.
    linked_line(now->users.back());
    return {};
  }
}

// The same login with no daemon: asks the site for a code, polls until it is approved, denied or
// expired, then writes the account file and turns P2P on. Nothing is saved about the account
// before the approval.
Result<void> login_here(const fsys::path& data_dir, const std::optional<std::string>& label, const rt::Executor& ex) {
  auto origin = site::origin();
  if (!origin.ok()) return std::move(origin).error();
  auto key = account::load_or_create_secret(data_dir);
  if (!key.ok()) return std::move(key).error();
  auto resolved = p2p::pairing_relays(data_dir);
  if (!resolved.ok()) return std::move(resolved).error();
  std::vector<std::string> relays = p2p::relay_texts(*resolved);
  // A label of blanks only is trimmed to nothing and gives way to the host's label, as a missing
  // one does.
  std::string name = label ? std::string(text::trim(*label)) : std::string();
  if (name.empty()) name = account::host_label();
  auto started = rt::block_on(ex, account::request_link(*key, *origin, name, relays));
  if (!started.ok()) return Error("couldn't start linking: " + started.error().display());
  const auto s = started.value();
  pa::AccountPending pending{s.user_code, s.verification_url, s.expires_at_ms};
  show_code(pending);
  const std::chrono::milliseconds base = account::poll_interval(s.interval_s);
  std::chrono::milliseconds interval = base;
  InterruptWatch watch;
  for (;;) {
    if (!wait_for(interval)) return Error("cancelled");
    // Back to the normal pace each round, so a longer pause asked for by the site holds for one
    // wait only.
    interval = base;
    auto polled = rt::block_on(ex, account::poll_link(*key, *origin, pending.user_code));
    if (!polled.ok()) {
      const std::string shown = polled.error().display();
      // A failed poll is retried until the code has expired. Minutes are rounded up, so 0 means
      // the expiry time has been reached, not that less than a minute is left.
      if (minutes_left(pending.expires_at_ms, wall_now_ms()) == 0) return Error("the code expired (" + shown + ")");
      std::cerr << "qz login: checking the code: " << shown << " (retrying)\n" << std::flush;
      // The site's pause can lengthen the wait but not shorten it: with a base of 5 s, a
      // retry-after of 30 s waits 30 s and one of 2 s waits 5 s.
      if (polled.error().kind == site::SiteError::Kind::status && polled.error().retry_after)
        interval = std::max<std::chrono::milliseconds>(base, *polled.error().retry_after);
      continue;
    }
    auto& answer = polled.value();
    if (std::holds_alternative<pa::LinkPending>(answer)) continue;
    if (std::holds_alternative<pa::LinkDenied>(answer)) return Error("the link was denied");
    if (std::holds_alternative<pa::LinkExpired>(answer)) return Error("the code expired \u2014 run `qz login` again");
    const auto user = std::get<pa::LinkApproved>(answer).user;
    // Read after the approval, not before the wait, which can last minutes: the merge must start
    // from what is on disk now.
    auto current = account::load_file(data_dir);
    if (!current.ok()) return std::move(current).error();
    auto file = account::merged(std::move(*current), *origin, user, wall_now_ms());
    // The account is saved before P2P is turned on. If the second step fails, the command reports
    // the error but the link stays in the file.
    if (auto saved = account::save_file(data_dir, file); !saved.ok()) return saved;
    // A linked machine must be reachable: the next `qz serve` listens for P2P connections.
    if (auto on = rt::block_on(ex, account::record_p2p_on(data_dir)); !on.ok()) return on;
    linked_line(user);
    std::cerr << "No gateway is running on " << data_dir.native()
              << ": start it (`qz serve`, or `qz service install`) for devices to connect.\n"
              << std::flush;
    return {};
  }
}

}  // namespace

// The comparison keeps the unsigned subtraction from wrapping once the time has passed. 60,000 ms
// left gives 1, 60,001 ms gives 2, and 0 is given only at or after the expiry.
std::uint64_t minutes_left(std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  const std::uint64_t left = expires_at_ms > now_ms ? expires_at_ms - now_ms : 0;
  return left / 60'000 + (left % 60'000 != 0 ? 1 : 0);
}

std::string shown_name(const pa::AccountUser& user) { return user.email.empty() ? user.id : user.email; }

Result<pa::AccountStatus> parse_status(const json::Value& v) {
  auto s = json::from_tree<pa::AccountStatus>(v);
  if (!s.ok()) return std::move(s).error().context("reading account.status");
  return std::move(s).value();
}

Result<std::optional<pa::AccountStatus>> daemon(const fsys::path& socket) {
  auto answer = update::call(socket, "account.status", json::Value::object());
  if (auto* e = std::get_if<update::CallErr>(&answer)) {
    // Only a failed connection means that no daemon runs. Other failures are errors, because a
    // daemon that is there but silent must not have its files changed beside it.
    if (e->kind == update::CallErr::Kind::Connect) return std::optional<pa::AccountStatus>();
    // The JSON-RPC code for an unknown method: a daemon answers, but has no account.status.
    if (e->kind == update::CallErr::Kind::Rpc && e->code == -32601)
      return Error("the running gateway predates account linking \u2014 update it (`qz self-update`) and try again");
    return Error("the gateway on " + socket.native() + " did not answer: " + e->display());
  }
  auto s = parse_status(std::get<json::Value>(answer));
  if (!s.ok()) return std::move(s).error();
  return std::optional<pa::AccountStatus>(std::move(*s));
}

Result<void> login(const fsys::path& data_dir, const std::optional<std::string>& label, const rt::Executor& ex) {
  const fsys::path socket = data_dir / "qz.sock";
  auto running = daemon(socket);
  if (!running.ok()) return std::move(running).error();
  // The status just read also serves as the "before" picture for telling which user is new.
  if (*running) return login_via_daemon(socket, label, **running);
  return login_here(data_dir, label, ex);
}

// With a daemon, it does the unlinking and its answer is the status afterwards. Without one, the
// site is told first and the local file is removed whether or not that worked. Not being linked is
// a success with a note on standard error.
Result<void> logout(const fsys::path& data_dir, const rt::Executor& ex) {
  constexpr std::string_view kNotLinked = "qz logout: this machine isn't linked to an account\n";
  const fsys::path socket = data_dir / "qz.sock";
  auto running = daemon(socket);
  if (!running.ok()) return std::move(running).error();
  if (*running) {
    if (!(*running)->linked) {
      std::cerr << kNotLinked << std::flush;
      return {};
    }
    auto answer = update::call(socket, "account.unlink", json::Value::object());
    if (auto* e = std::get_if<update::CallErr>(&answer)) return Error(e->display());
    auto after = parse_status(std::get<json::Value>(answer));
    if (!after.ok()) return std::move(after).error();
    // Standard output keeps what was done even when the site could not be told.
    std::cout << "Unlinked\n" << std::flush;
    if (after->last_error) return Error(*after->last_error);
    return {};
  }
  auto file = account::load_file(data_dir);
  if (!file.ok()) return std::move(file).error();
  if (!*file) {
    std::cerr << kNotLinked << std::flush;
    return {};
  }
  // The local side goes whatever the site (or the key it is told with) says.
  auto key = account::load_or_create_secret(data_dir);
  // Holds the failure until the file is gone, so that it can't stop the local unlink.
  std::optional<std::string> problem;
  if (!key.ok()) {
    problem = key.error().to_string();
  } else {
    // Tells the site recorded in the account file, which is where the link was made, not the one a
    // new login would use.
    auto told = rt::block_on(ex, account::request_unlink(*key, (*file)->site_origin));
    if (!told.ok()) problem = told.error().display();
  }
  // If the file can't be removed the machine is still linked, so this returns before "Unlinked" is
  // printed.
  if (auto removed = account::remove_file(data_dir); !removed.ok()) return removed;
  std::cout << "Unlinked\n" << std::flush;
  if (problem) return Error("unlinked on this machine, but the site wasn't told: " + *problem);
  return {};
}

// Always gives a text: a file that can't be read becomes "unknown (...)" rather than an error.
std::string linked_summary(const fsys::path& data_dir) {
  auto file = core::settings::account::load_file(data_dir);
  if (!file) return "unknown (" + file.error().to_string() + ")";
  if (!*file) return "no";
  const auto& users = (*file)->users;
  // An account file that lists no users still counts as linked, though there is no name to show.
  if (users.empty()) return "yes";
  std::string out;
  for (const auto& user : users) {
    const std::string& name = user.email.empty() ? user.id : user.email;
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

}  // namespace qz::account_cli
