/*
 * Runs `qz self-update`: picks the source of the new binary from the options, or only compares
 * versions for a check, and turns the outcome into an exit status. The outer run() builds the
 * context and decides on reporting, the inner one wraps run_inner() with the status record in the
 * data dir, and run_inner() dispatches to the download, install or check path.
 */
#include "daemon/update/command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "daemon/update/client.hpp"
#include "daemon/update/driver.hpp"
#include "daemon/update/release.hpp"
#include "daemon/update/status.hpp"
#include "daemon/version/version.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {}  // namespace

int run(const UpdateOpts& opts) {
  auto ctx = Context::from_environment();
  if (!ctx.ok()) {
    std::cerr << "qz self-update: error: " << ctx.error().to_string() << "\n" << std::flush;
    return 1;
  }
  const char* report = std::getenv("QZ_UPDATE_REPORT");
  // Reporting needs the variable to be exactly "1", and a check never reports, so it leaves an
  // update's record alone.
  return run(opts, *ctx, !opts.check && report != nullptr && std::string_view(report) == "1");
}

int run(const UpdateOpts& opts, const Context& ctx, bool report) {
  if (report) {
    auto record = update_status::read(ctx.data_dir);
    // Puts this process's pid into a record that is already marked running but has none yet. A
    // record with a pid, or in another state, stays as it is.
    if (record && record->state == update_status::State::running && !record->pid) {
      record->pid = static_cast<std::uint32_t>(::getpid());
      (void)update_status::write(ctx.data_dir, *record);
    }
  }
  auto outcome = run_inner(opts, ctx);
  if (report) {
    if (!outcome.ok()) update_status::finish(ctx.data_dir, false, outcome.error().to_string());
    else update_status::finish(ctx.data_dir, *outcome != Outcome::NotInstalled, last_line());
  }
  if (!outcome.ok()) {
    std::cerr << "qz self-update: error: " << outcome.error().to_string() << "\n" << std::flush;
    return exit_status_of(outcome.error());
  }
  return 0;
}

Result<Outcome> run_inner(const UpdateOpts& opts, const Context& ctx) {
  // The order is the precedence: check, version, artifact, from_self, then the latest release.
  // With a check set, the other options are not even validated.
  if (opts.check) return check_latest(ctx);
  if (opts.version) {
    std::string_view v = text::trim(*opts.version);
    // Takes off one leading "v": " v0.3.1 " becomes "0.3.1", while "vv0.3.1" goes to the parser as
    // "v0.3.1".
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    auto parsed = parse_semver(v);
    if (!parsed.ok())
      return Error(ErrorKind::invalid_params,
                   "--version " + json_quoted(*opts.version) + " is not a version (expected e.g. 0.3.1)");
    return download_and_install(ctx, *parsed, opts.when_idle);
  }
  if (opts.artifact) {
    std::error_code ec;
    // Resolves symlinks and relative parts, and fails here if the file does not exist, before any
    // install step starts.
    auto path = fsys::canonical(*opts.artifact, ec);
    if (ec)
      return Error::from_errno(text::lossy_utf8(opts.artifact->native()), ec.value())
          .context("resolving --artifact " + text::lossy_utf8(opts.artifact->native()));
    return install_inner(ctx, path, SourceKind::Artifact, opts.when_idle);
  }
  if (opts.from_self) {
    if (ctx.self_exe.empty())
      return Error(ErrorKind::not_found, "no path").context("resolving current executable path");
    return install_inner(ctx, ctx.self_exe, SourceKind::FromSelf, opts.when_idle);
  }
  return download_and_install(ctx, std::nullopt, opts.when_idle);
}

Result<Outcome> check_latest(const Context& ctx) {
  QZ_TRY(auto client, Client::build(ctx));
  QZ_TRY(auto latest, resolve_latest(client));
  auto own = parse_semver(ctx.own_package);
  if (!own.ok()) return std::move(own).error().context("parsing our own version " + json_quoted(ctx.own_package));
  // A local build may be ahead of the latest release, so the newer of the two counts as available.
  const SemVer newest = compare(latest, *own) > 0 ? latest : *own;
  auto daemon = daemon_version(ctx.socket(), ctx.timing.call_limit);
  std::string compared_with;
  // A reachable daemon's version is what gets compared, as it may be older than this binary: with
  // cli 0.4.0, daemon 0.3.1 and latest 0.3.9, 0.4.0 is set against 0.3.1 and an update is
  // announced. Without the daemon, 0.4.0 meets itself.
  if (auto* d = std::get_if<std::string>(&daemon)) {
    say("cli: " + own->to_string() + "  daemon: " + *d + "  latest: " + latest.to_string());
    compared_with = *d;
  } else {
    say("cli: " + own->to_string() + "  daemon: not reachable (" + std::get<CallErr>(daemon).display() +
        ")  latest: " + latest.to_string());
    compared_with = own->to_string();
  }
  const std::string newest_text = newest.to_string();
  if (version::is_newer(newest_text, compared_with) || !version::release(compared_with)) say("update available");
  else say("already up to date");
  // The same outcome follows either message, so only the printed text tells whether an update
  // exists.
  return Outcome::UpToDate;
}

}  // namespace qz::update
