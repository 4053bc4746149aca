#include "daemon/update/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>
#include <thread>

#include "daemon/update/client.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fd.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string secs(milliseconds d) { return std::to_string(d.count() / 1000); }

Result<sys::Exited> run_child(const Context& ctx, const fsys::path& exe, std::vector<std::string> args,
                              std::optional<milliseconds> limit = std::nullopt) {
  sys::Command cmd;
  cmd.program = exe.native();
  cmd.args = std::move(args);
  cmd.env = ctx.child_env;
  sys::RunLimits limits;
  limits.deadline = limit;
  return sys::run_command(cmd, std::nullopt, limits);
}

// Lines split at line feeds, a carriage return before one dropped; empty lines kept, no line after a final
// line feed.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::string text = text::lossy_utf8(bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string trimmed(const std::string& bytes) { return std::string(text::trim(text::lossy_utf8(bytes))); }

void banner(const std::string& line) { std::cerr << line << "\n" << std::flush; }

}  // namespace

Result<void> set_executable(const fsys::path& path) {
  while (::chmod(path.c_str(), 0755) != 0) {
    if (errno == EINTR) continue;
    return Error::from_errno(shown(path), errno).context("marking " + shown(path) + " executable");
  }
  return ok();
}

Result<void> copy_binary(const fsys::path& source, const fsys::path& dest) {
  std::error_code ignored;
  fsys::remove(dest, ignored);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::from_errno(shown(source), errno).context("opening " + shown(source));
  sys::Fd in_fd(in);
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return Error::from_errno(shown(dest), errno).context("creating " + shown(dest));
  sys::Fd out_fd(out);
  const std::string what = "copying " + shown(source) + " -> " + shown(dest);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("read", errno).context(what);
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Error::from_errno("write", errno).context(what);
      if (w == 0) return Error(ErrorKind::io, "failed to write whole buffer").context(what);
      done += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(out) != 0) return Error::from_errno(shown(dest), errno).context("flushing " + shown(dest));
  out_fd.reset();
  return set_executable(dest);
}

bool same_file(const fsys::path& a, const fsys::path& b) {
  std::error_code ea, eb;
  auto ca = fsys::canonical(a, ea);
  auto cb = fsys::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal() || a == b;
}

Result<std::string> binary_version(const Context& ctx, const fsys::path& exe) {
  auto ran = run_child(ctx, exe, {"--version"}, ctx.timing.probe_limit);
  if (!ran.ok()) return std::move(ran).error();
  if (ran->timed_out) return Error(ErrorKind::timeout, "timed out after " + secs(ctx.timing.probe_limit) + "s");
  if (ran->exit_code != 0)
    return Error(ErrorKind::other, "exited with " + sys::exit_status_text(*ran) + ": " + trimmed(ran->err));
  std::string out = text::lossy_utf8(ran->out);
  auto first = out.substr(0, out.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  auto words = text::split_white_space(first);
  if (words.empty()) {
    json::Value quoted = std::string(text::trim(first));
    return Error(ErrorKind::parse, "could not parse a version out of " + quoted.dump());
  }
  return words.back();
}

Result<void> stage(const Context& ctx, const fsys::path& source, const fsys::path& staging,
                   const std::string& expected) {
  std::error_code ea, eb;
  auto cs = fsys::canonical(source, ea);
  auto ct = fsys::canonical(staging, eb);
  if (!ea && !eb && cs == ct) {
    QZ_TRY_VOID(set_executable(staging));
  } else if (auto copied = copy_binary(source, staging); !copied.ok()) {
    return std::move(copied).context("staging " + shown(source) + " -> " + shown(staging));
  }
  auto reported = binary_version(ctx, staging);
  if (!reported.ok()) return std::move(reported).error().context("running `" + shown(staging) + " --version`");
  if (*reported != expected)
    return Error(ErrorKind::other, "staged binary reports " + *reported + ", expected " + expected);
  say("staged: " + shown(staging) + " (" + *reported + ")");
  return ok();
}

Result<void> health_check(const Context& ctx, const std::string& expected) {
  say("waiting for the daemon to report " + expected + " (up to " + secs(ctx.timing.health_budget) + "s)");
  const auto deadline = Clock::now() + ctx.timing.health_budget;
  std::string last;
  for (;;) {
    auto v = daemon_version(ctx.socket(), ctx.timing.call_limit);
    if (auto* got = std::get_if<std::string>(&v)) {
      if (*got == expected) {
        say("health check passed: daemon reports " + *got);
        return ok();
      }
      last = "daemon reports " + *got + ", expected " + expected;
    } else {
      last = std::get<CallErr>(v).display();
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(ctx.timing.health_pause);
  }
  return Error(ErrorKind::timeout, "health check failed after " + secs(ctx.timing.health_budget) + "s: " + last);
}

Result<void> run_service_install(const Context& ctx, const fsys::path& exe) {
  auto ran = run_child(ctx, exe, {"service", "install"});
  if (!ran.ok()) return std::move(ran).error().context("running `" + shown(exe) + " service install`");
  for (const auto& line : lines_of(ran->out)) say("  " + line);
  if (ran->exit_code != 0)
    return Error(ErrorKind::other, "`" + shown(exe) + " service install` exited with " + sys::exit_status_text(*ran) +
                                       ": " + trimmed(ran->err));
  return ok();
}

Result<Outcome> restart_service(const Context& ctx, const fsys::path& exe, const std::string& version,
                                const std::string& reference) {
  say("service binary " + version + " already current — restarting service (" + shown(exe) + ")");
  QZ_TRY_VOID(run_service_install(ctx, exe));
  if (ctx.dry_run) {
    say("dry run: skipping health check");
  } else if (auto healthy = health_check(ctx, version); !healthy.ok()) {
    return Error(ErrorKind::other, "restarted the service on " + shown(exe) + " but " + healthy.error().to_string());
  }
  say("service restarted: " + version);
  return version == reference ? Outcome::Installed : Outcome::NotInstalled;
}

Error rollback(const Context& ctx, const RollbackInput& input, const std::string& what_failed) {
  auto error_log = shown(ctx.data_dir / "logs" / "qz.err.log");
  std::error_code ec;
  if (fsys::exists(input.previous, ec)) {
    fsys::rename(input.previous, input.target, ec);
    if (ec)
      return Error::from_errno("rename", ec.value())
          .context("rolling back " + shown(input.previous) + " -> " + shown(input.target));
    auto restored = binary_version(ctx, input.target);
    std::string version = restored.ok() ? *restored : "unknown";
    std::string repoint;
    auto ran = run_child(ctx, input.target, {"service", "install"});
    if (!ran.ok()) repoint = "WARNING: could not run the service installer: " + ran.error().to_string();
    else if (ran->exit_code != 0)
      repoint = "WARNING: could not repoint the service at the restored binary: " + trimmed(ran->err);
    else repoint = "service repointed at the restored binary";
    banner("");
    banner("!! qz self-update FAILED — rolled back");
    banner("!! what failed: " + what_failed);
    banner("!! restored:    " + shown(input.target) + " (" + version + ")");
    banner("!! " + repoint);
    banner("!! logs:        " + error_log);
    banner("");
    return Error(ErrorKind::other, "update failed and was rolled back: " + what_failed);
  }
  banner("");
  banner("!! qz self-update FAILED — no rollback point (fresh install)");
  banner("!! what failed: " + what_failed);
  if (input.fresh_install) {
    std::string status;
    if (ctx.self_exe.empty()) {
      status = "WARNING: could not remove the service this run installed: resolving current executable path";
    } else {
      auto ran = run_child(ctx, ctx.self_exe, {"service", "uninstall"});
      if (!ran.ok())
        status = "WARNING: could not run `" + shown(ctx.self_exe) + " service uninstall`: " + ran.error().to_string();
      else if (ran->exit_code != 0)
        status = "WARNING: could not remove the service this run installed: " + trimmed(ran->err);
      else status = "removed the service this run installed";
    }
    banner("!! " + status);
  }
  banner("!! logs:        " + error_log);
  banner("");
  return Error(ErrorKind::other, "update failed and no rollback point exists (" + what_failed + ")");
}

}  // namespace qz::update
