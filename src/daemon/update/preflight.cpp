#include "daemon/update/preflight.hpp"

#include <thread>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/client.hpp"
#include "daemon/update/swap.hpp"
#include "daemon/version/version.hpp"
#include "support/text.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

constexpr std::int64_t kMethodNotFound = -32601;
constexpr int kRepeatEvery = 20;
constexpr int kMaxFailures = 30;

std::string padded(const std::string& state) {
  std::string out = state;
  if (out.size() < 16) out.append(16 - out.size(), ' ');
  return out;
}

bool is_method_not_found(const CallErr& e) { return e.kind == CallErr::Kind::Rpc && e.code == kMethodNotFound; }

}  // namespace

Result<Preflight> preflight(const Context& ctx, const fsys::path& target, const std::string& source_version,
                            SourceKind kind) {
  auto daemon = daemon_version(ctx.socket(), ctx.timing.call_limit);
  const auto* d = std::get_if<std::string>(&daemon);
  const auto* failure = std::get_if<CallErr>(&daemon);
  const bool no_daemon = failure && failure->kind == CallErr::Kind::Connect;
  if (kind != SourceKind::Artifact && d) {
    if (*d == source_version) {
      say("already up to date (" + *d + ")");
      return Preflight(Done{Outcome::UpToDate});
    }
    if (version::is_newer(*d, source_version)) {
      say("daemon " + *d + " is newer than source " + source_version +
          " — refusing to downgrade (pass --artifact to force)");
      return Preflight(Done{Outcome::NotInstalled});
    }
  }
  auto exe = service::installed_exe(ctx.unit_dir);
  std::error_code ec;
  if (exe && !fsys::exists(*exe, ec)) exe.reset();
  if (!exe && !no_daemon)
    return coded(
        "this gateway is running in the foreground, not as a qz service — update the binary it runs and restart "
        "`qz serve` (or run `qz service install` first to manage it as a service)");
  if (d) {
    say("daemon reports " + *d + " — upgrading to " + source_version);
  } else if (no_daemon) {
    say("no running daemon (" + failure->display() + ")");
  } else if (is_method_not_found(*failure) || failure->kind == CallErr::Kind::NoVersion) {
    say("no version from the running daemon (" + failure->display() + ") — proceeding");
  } else {
    return Error(ErrorKind::other, "daemon is not answering hello (" + failure->display() + ") — retry, or restart it");
  }
  if (!no_daemon) return Preflight(Proceed{});
  if (!exe) {
    if (kind == SourceKind::FromSelf) return Preflight(Proceed{});
    return coded("qz is not managed as a service here — run `qz service install` first");
  }
  if (kind == SourceKind::Artifact) return Preflight(Proceed{});
  auto w = binary_version(ctx, *exe);
  if (!w.ok()) {
    say("could not read the service binary's version (" + shown(*exe) + ": " + w.error().to_string() +
        ") — proceeding");
    return Preflight(Proceed{});
  }
  if (version::is_newer(*w, source_version)) return Preflight(Restart{*exe, *w});
  if (*w == source_version) {
    if (same_file(*exe, target)) return Preflight(Restart{*exe, *w});
    say("service binary " + shown(*exe) + " is already " + *w + " but not at " + shown(target) +
        " — moving the service there");
    return Preflight(Proceed{});
  }
  say("service binary " + shown(*exe) + " is " + *w + " — upgrading to " + source_version);
  return Preflight(Proceed{});
}

std::vector<BusySession> busy_sessions(const json::Value& sessions) {
  std::vector<BusySession> out;
  if (!sessions.is_array()) return out;
  for (const auto& s : sessions) {
    if (!s.is_object()) continue;
    auto st = s.find("state");
    if (st == s.end() || !st->is_string()) continue;
    auto state = st->get<std::string>();
    if (state != "running" && state != "requires_action") continue;
    BusySession b;
    b.state = state;
    auto id = s.find("id");
    b.id = id != s.end() && id->is_string() ? id->get<std::string>() : "?";
    auto title = s.find("title");
    b.title = title != s.end() && title->is_string() ? title->get<std::string>() : "";
    out.push_back(std::move(b));
  }
  return out;
}

Result<bool> idle_check(const Context& ctx, std::set<std::string>& listed, bool when_idle) {
  auto turns = active_turns(ctx.socket(), ctx.timing.call_limit);
  if (auto* n = std::get_if<std::uint64_t>(&turns)) {
    if (*n == 0) {
      say("daemon idle — proceeding");
      return false;
    }
    const std::string count = std::to_string(*n);
    if (when_idle) {
      say(count + " turns active — waiting for idle (up to 24h)");
      return true;
    }
    const std::string refusal = count + " turns active — re-run with --when-idle or wait";
    auto answer = call(ctx.socket(), "session.list", json::Value::object(), ctx.timing.call_limit);
    const json::Value* sessions = nullptr;
    std::optional<CallErr> problem;
    if (auto* v = std::get_if<json::Value>(&answer)) {
      if (v->is_object()) {
        auto it = v->find("sessions");
        if (it != v->end() && it->is_array()) sessions = &*it;
      }
      if (!sessions) problem = CallErr{CallErr::Kind::BadAnswer, "session.list answered without sessions"};
    } else {
      problem = std::get<CallErr>(answer);
    }
    if (problem) {
      say("  (could not list sessions: " + problem->display() + ")");
      return Error(ErrorKind::other, refusal);
    }
    auto busy = busy_sessions(*sessions);
    if (busy.empty()) {
      say("daemon idle — proceeding");
      return false;
    }
    bool any_running = false;
    for (const auto& b : busy) any_running = any_running || b.state == "running";
    if (any_running) {
      for (const auto& b : busy) say("  " + padded(b.state) + " " + b.id + "  " + b.title);
      return Error(ErrorKind::other, refusal);
    }
    for (const auto& b : busy) {
      if (!listed.insert(b.id).second) continue;
      say("  " + padded(b.state) + " " + b.id + "  " + b.title +
          " — waiting on an approval — its pending approval will be lost; the session resumes on its next prompt");
    }
    say("only turns waiting on an approval — proceeding");
    return false;
  }
  const auto& e = std::get<CallErr>(turns);
  switch (e.kind) {
    case CallErr::Kind::Connect: say("no running daemon — proceeding (" + e.display() + ")"); return false;
    case CallErr::Kind::Io:
      if (when_idle) {
        say("daemon did not answer system.status (" + e.display() + ") — waiting for idle (up to 24h)");
        return true;
      }
      return Error(ErrorKind::other, "cannot determine whether the daemon is idle: " + e.display() +
                                         " — staged file kept; re-run, or pass --when-idle to wait");
    default:
      if (is_method_not_found(e)) {
        say("daemon too old to report idleness — proceeding without idle gate");
        return false;
      }
      return Error(ErrorKind::other, "cannot determine whether the daemon is idle: " + e.display());
  }
}

Result<bool> wait_for_idle(const Context& ctx, const fsys::path& staging,
                           std::chrono::steady_clock::time_point deadline) {
  int polls = 0;
  int failures = 0;
  std::optional<std::uint64_t> shown_count;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      say("still busy after 24h — staged file kept at " + shown(staging) + "; next self-update or app launch resumes");
      return false;
    }
    std::this_thread::sleep_for(ctx.timing.idle_poll);
    ++polls;
    auto turns = active_turns(ctx.socket(), ctx.timing.call_limit);
    if (auto* n = std::get_if<std::uint64_t>(&turns)) {
      if (*n == 0) {
        say("daemon idle");
        return true;
      }
      failures = 0;
      if (shown_count != *n || polls % kRepeatEvery == 0) {
        say("still waiting: " + std::to_string(*n) + " turns active");
        shown_count = *n;
      }
      continue;
    }
    const auto& e = std::get<CallErr>(turns);
    if (is_method_not_found(e)) {
      say("daemon too old to report idleness — proceeding without idle gate");
      return true;
    }
    if (++failures >= kMaxFailures)
      return Error(ErrorKind::other, "lost the daemon for " + min_sec(ctx.timing.idle_poll * kMaxFailures) +
                                         " — giving up, staged file kept (last error: " + e.display() + ")");
  }
}

}  // namespace qz::update
