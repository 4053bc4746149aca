/*
 * Installs one build as the service's binary. It takes the lock, probes the source, lets preflight
 * decide whether an install is needed, stages a copy, waits until no turn runs, saves a rollback
 * copy, renames the staged file into place, repoints the service and checks its health. The lock
 * is let go during a wait for idleness, so what was established before the wait is checked again
 * after it. Errors up to the rename are returned directly; failures after it go through rollback.
 */
#include "daemon/update/driver.hpp"

#include <signal.h>

#include <set>
#include <system_error>
#include <thread>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/download_dir.hpp"
#include "daemon/update/preflight.hpp"
#include "daemon/update/status.hpp"
#include "daemon/update/swap.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Polls with non-blocking attempts. The deadline is tested after an attempt, so one is made even
// with a lock_wait of zero. Giving up carries code 4, the same as a lock found held at the start.
Result<sys::Fd> reacquire_lock(const Context& ctx, const fsys::path& lock_path) {
  QZ_TRY(auto fd, open_lock_file(lock_path));
  const auto deadline = Clock::now() + ctx.timing.lock_wait;
  bool told = false;
  for (;;) {
    auto taken = sys::try_lock_exclusive(fd.get());
    if (!taken.ok()) return std::move(taken).error().context("locking the update lock file");
    if (*taken) return fd;
    if (Clock::now() >= deadline)
      return coded("another qz update is already in progress (it held the lock for " + min_sec(ctx.timing.lock_wait) +
                       ") — giving up, staged file kept",
                   4);
    if (!told) {
      say("another qz update holds the lock — waiting for it to finish");
      told = true;
    }
    std::this_thread::sleep_for(ctx.timing.lock_pause);
  }
}

// Another updater may have used the same staging path while the lock was free, so the file is run
// again and must report exactly the source's version. In the other cases it is staged afresh.
Result<void> ensure_staged(const Context& ctx, const fsys::path& source, const fsys::path& staging,
                           const std::string& source_version) {
  std::error_code ec;
  if (!fsys::exists(staging, ec)) {
    say("staged file is gone — re-staging");
    return stage(ctx, source, staging, source_version);
  }
  auto staged = binary_version(ctx, staging);
  if (!staged.ok()) {
    say("staged file is unusable (" + staged.error().to_string() + ") — re-staging");
    return stage(ctx, source, staging, source_version);
  }
  if (*staged != source_version) {
    say("staged file now reports " + *staged + " — re-staging " + source_version);
    return stage(ctx, source, staging, source_version);
  }
  say("staged file still " + *staged);
  return ok();
}

}  // namespace

Result<Outcome> install_inner(const Context& ctx, const fsys::path& source, SourceKind kind, bool when_idle) {
  const auto bin = ctx.bin();
  std::error_code ec;
  fsys::create_directories(bin, ec);
  if (ec) return Error::from_errno(shown(bin), ec.value()).context("creating " + shown(bin));
  const auto target = bin / "qz";
  const auto lock_path = bin / ".update.lock";

  // The lock belongs to this local descriptor, so it lasts until the function returns or resets it
  // for a wait.
  QZ_TRY(auto lock, open_lock_file(lock_path));
  {
    auto taken = sys::try_lock_exclusive(lock.get());
    if (!taken.ok()) return std::move(taken).error().context("locking the update lock file");
    if (!*taken) return coded("another qz update is already in progress", 4);
  }
  say("lock acquired: " + shown(lock_path));
  // Closing the terminal or the session that started the updater must not end an update half-way.
  ::signal(SIGHUP, SIG_IGN);
  sweep_stale_downloads(bin);

  auto probed = binary_version(ctx, source);
  if (!probed.ok()) return std::move(probed).error().context("running `" + shown(source) + " --version`");
  // The yardstick for the rest of the run: the staged copy and the restarted daemon are both held
  // against this text.
  const std::string source_version = *probed;
  say("source: " + shown(source) + " (" + source_version + ")");

  // Turns a preflight result into the answer of the whole install; nullopt means that the install
  // goes on.
  auto decide = [&](const Preflight& p) -> std::optional<Result<Outcome>> {
    if (auto* done = std::get_if<Done>(&p)) return Result<Outcome>(done->outcome);
    if (auto* restart = std::get_if<Restart>(&p))
      return restart_service(ctx, restart->exe, restart->version, source_version);
    return std::nullopt;
  };
  {
    QZ_TRY(auto first, preflight(ctx, target, source_version, kind));
    if (auto answer = decide(first)) return std::move(*answer);
  }

  const auto staging = bin / "qz.staged";
  QZ_TRY_VOID(stage(ctx, source, staging, source_version));

  // Set once outside the loop, so repeated waits share one budget: with the default of 24 hours, a
  // second wait that begins after 20 hours has 4 left.
  const auto idle_deadline = Clock::now() + ctx.timing.idle_limit;
  std::set<std::string> listed;
  bool rechecked = false;
  // The swap needs an idle answer obtained after `rechecked` was set. When idle at once,
  // idle_check runs twice; after a wait, the next idle answer is enough. A busy answer on a later
  // pass starts another wait.
  for (;;) {
    QZ_TRY(bool busy, idle_check(ctx, listed, when_idle));
    if (busy) {
      // Keeping the lock here would turn away other updates for as long as the wait lasts, which
      // can be hours.
      lock.reset();
      say("update lock released while waiting");
      QZ_TRY(bool idle, wait_for_idle(ctx, staging, idle_deadline));
      if (!idle) return Outcome::NotInstalled;
      QZ_TRY(lock, reacquire_lock(ctx, lock_path));
      say("lock re-acquired: " + shown(lock_path));
      QZ_TRY(auto again, preflight(ctx, target, source_version, kind));
      // Another updater may have finished the job in the meantime, which leaves the staged copy
      // without a use.
      if (std::holds_alternative<Done>(again)) {
        std::error_code ignored;
        fsys::remove(staging, ignored);
      }
      if (auto answer = decide(again)) return std::move(*answer);
      QZ_TRY_VOID(ensure_staged(ctx, source, staging, source_version));
      rechecked = true;
      say("re-checking idleness before the swap");
      continue;
    }
    if (!rechecked) {
      rechecked = true;
      say("re-checking idleness before the swap");
      continue;
    }
    break;
  }

  const auto previous = bin / "qz.prev";
  // The rollback copy comes from the binary that the service names now, which need not lie in
  // bin/; the target is the second choice. Only the service's binary decides fresh_install, so a
  // target left without a service is saved too, yet the install still counts as fresh.
  auto named = service::installed_exe(ctx.unit_dir);
  const bool named_exists = named && fsys::exists(*named, ec);
  const bool fresh_install = !named_exists;
  std::optional<fsys::path> copy_from;
  if (named_exists) copy_from = *named;
  else if (fsys::exists(target, ec)) copy_from = target;
  {
    // Without this, when there is nothing to copy, a qz.prev from an earlier update would pass for
    // the rollback point of this one.
    std::error_code ignored;
    fsys::remove(previous, ignored);
  }
  if (!copy_from) {
    say("no existing service binary — fresh install, no rollback point");
  } else {
    if (auto saved = copy_binary(*copy_from, previous); !saved.ok())
      return std::move(saved).error().context("saving rollback copy " + shown(*copy_from) + " -> " + shown(previous));
    say("rollback point: " + shown(*copy_from) + " -> " + shown(previous));
  }

  // Both names are in bin/, so the rename replaces the target in one step: a reader finds the old
  // or the new file whole, and a process running the old one keeps it.
  fsys::rename(staging, target, ec);
  if (ec) return Error::from_errno("rename", ec.value()).context("renaming " + shown(staging) + " -> " + shown(target));
  say("swapped: " + shown(target) + " is now " + source_version);

  const RollbackInput rb{target, previous, fresh_install};
  if (auto repointed = run_service_install(ctx, target); !repointed.ok())
    return rollback(ctx, rb, repointed.error().to_string());
  say("service repointed at " + shown(target));

  // With no service manager asked there is no daemon to check, so the unit must at least name the
  // target.
  if (ctx.dry_run) {
    auto now_named = service::installed_exe(ctx.unit_dir);
    if (now_named && *now_named == target) {
      say("dry run: skipping health check");
      say("self-update complete: " + source_version);
      return Outcome::Installed;
    }
    return rollback(ctx, rb,
                    "service still names " + (now_named ? shown(*now_named) : std::string("nothing")) +
                        " after repoint (expected " + shown(target) + ")");
  }
  if (auto healthy = health_check(ctx, source_version); !healthy.ok())
    return rollback(ctx, rb, healthy.error().to_string());
  say("self-update complete: " + source_version);
  return Outcome::Installed;
}

}  // namespace qz::update
