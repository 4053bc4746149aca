#include "daemon/ssh/session.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/groups.hpp"
#include "daemon/ssh/session_run.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/process.hpp"

namespace qz::ssh::session {

std::atomic<std::uint64_t> CHILDREN{0};

namespace {

constexpr std::string_view kSessionTarget = "qz::ssh";
using Kind = ChannelEvent::Kind;

const std::vector<std::filesystem::path>& candidates() {
  static const std::vector<std::filesystem::path> list = {"/usr/libexec/sftp-server", "/usr/lib/openssh/sftp-server",
                                                          "/usr/lib/ssh/sftp-server",
                                                          "/usr/libexec/openssh/sftp-server"};
  return list;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The admission of one process: counted until it goes.
class Admitted {
 public:
  static std::optional<Admitted> take() {
    if (CHILDREN.fetch_add(1) >= kMaxProcesses) {
      CHILDREN.fetch_sub(1);
      return std::nullopt;
    }
    return Admitted();
  }
  Admitted(Admitted&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted() { release(); }
  void release() {
    if (std::exchange(held_, false)) CHILDREN.fetch_sub(1);
  }

 private:
  Admitted() = default;
  bool held_ = true;
};

}  // namespace

std::optional<std::filesystem::path> sftp_server_of(const std::vector<std::filesystem::path>& list) {
  for (const auto& p : list) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> sftp_server() { return sftp_server_of(candidates()); }

Spec build_spec(const Record& record, bool on_pty, const EnvLookup& env, const sys::Account& account) {
  std::string shell = "/bin/sh";
  if (auto s = env("SHELL"); s && valid_utf8(*s) && !trim(*s).empty()) shell = *s;
  else if (account.shell && !account.shell->empty()) shell = *account.shell;
  Spec spec;
  switch (record.command) {
    case Record::Command::exec:
      spec.program = shell;
      spec.args = {"-c", record.exec};
      break;
    case Record::Command::sftp: spec.program = record.sftp.string(); break;
    default:
      spec.program = shell;
      spec.args = {"-l"};
      break;
  }
  if (on_pty)
    spec.env.emplace_back("TERM", record.pty && !record.pty->term.empty() ? record.pty->term : "xterm-256color");
  auto client_has = [&](std::string_view name) {
    return std::any_of(record.env.begin(), record.env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  if (!env("LANG") && !client_has("LANG") && !env("LC_ALL") && !client_has("LC_ALL"))
    spec.env.emplace_back("LANG", "en_US.UTF-8");
  for (const auto& kv : record.env) spec.env.push_back(kv);
  std::optional<std::filesystem::path> home;
  if (auto h = env("HOME"); h && !h->empty()) home = std::filesystem::path(*h);
  else if (account.home) home = *account.home;
  if (home && is_dir(*home)) spec.cwd = *home;
  return spec;
}

ExitReport pty_exit(std::uint32_t code, const std::optional<std::string>& description) {
  if (!description) return code;
  std::string d = *description;
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> fragments[] = {{"hangup", "HUP"},
                                                                  {"interrupt", "INT"},
                                                                  {"quit", "QUIT"},
                                                                  {"killed", "KILL"},
                                                                  {"terminated", "TERM"},
                                                                  {"segmentation", "SEGV"},
                                                                  {"abort", "ABRT"},
                                                                  {"broken pipe", "PIPE"},
                                                                  {"alarm", "ALRM"},
                                                                  {"floating", "FPE"},
                                                                  {"illegal", "ILL"},
                                                                  {"user defined signal 1", "USR1"},
                                                                  {"user defined signal 2", "USR2"}};
  for (const auto& [fragment, name] : fragments)
    if (d.find(fragment) != std::string::npos) return std::string(name);
  return code == 0 ? 1u : code;
}

ExitReport pipes_exit(int status, bool wait_failed) {
  if (wait_failed) return 255u;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Numbered as the client's own platform family numbers them.
    switch (WTERMSIG(status)) {
      case 1: return std::string("HUP");
      case 2: return std::string("INT");
      case 3: return std::string("QUIT");
      case 4: return std::string("ILL");
      case 6: return std::string("ABRT");
      case 8: return std::string("FPE");
      case 9: return std::string("KILL");
      case 11: return std::string("SEGV");
      case 13: return std::string("PIPE");
      case 14: return std::string("ALRM");
      case 15: return std::string("TERM");
      case 30: return std::string("USR1");
      case 31: return std::string("USR2");
      default: return 255u;
    }
  }
  return 255u;
}

std::pair<std::uint16_t, std::uint16_t> pty_size(std::uint32_t cols, std::uint32_t rows) {
  auto map = [](std::uint32_t v, std::uint16_t dflt) -> std::uint16_t {
    if (v == 0) return dflt;
    if (v == 1) return 2;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 1000));
  };
  return {map(cols, 80), map(rows, 24)};
}

void deliver(int pgid, const std::string& name, std::uint64_t conn_id) {
  static const char* const known[] = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT", "KILL",
                                      "PIPE", "QUIT", "SEGV", "TERM", "USR1", "USR2"};
  for (const char* k : known) {
    if (name == k) {
      sys::signal_group_by_name(pgid, name);
      return;
    }
  }
  log::debug(kSessionTarget, "ssh: ignored an unknown signal", {log::kv("conn_id", conn_id), log::kv("name", name)});
}

void finish(Channel& ch, const ExitReport& report) {
  ch.send_eof();
  if (const auto* code = std::get_if<std::uint32_t>(&report)) ch.send_exit_status(*code);
  else ch.send_exit_signal(std::get<std::string>(report));
  ch.send_close();
}

rt::awaitable<void> fail(std::shared_ptr<Channel> ch, std::string message) {
  auto op = ch->write_stderr("qz: " + message + "\r\n");
  co_await std::move(op);
  finish(*ch, ExitReport(127u));
}

rt::awaitable<void> run(std::shared_ptr<Channel> ch, std::shared_ptr<Groups> groups, std::uint64_t conn_id) {
  Record record;
  for (bool started = false; !started;) {
    auto op = ch->next();
    std::optional<ChannelEvent> ev = co_await std::move(op);
    if (!ev) co_return;
    switch (ev->kind) {
      case Kind::pty_request: record.pty = PtyRequest{ev->name, ev->cols, ev->rows}; break;
      case Kind::env: record.env.emplace_back(ev->name, ev->value); break;
      case Kind::window_change:
        if (record.pty) {
          record.pty->cols = ev->cols;
          record.pty->rows = ev->rows;
        }
        break;
      case Kind::shell:
        record.command = Record::Command::shell;
        started = true;
        break;
      case Kind::exec:
        record.command = Record::Command::exec;
        record.exec = ev->bytes;
        started = true;
        break;
      case Kind::subsystem:
        if (ev->name == "sftp") {
          if (auto server = sftp_server()) {
            record.command = Record::Command::sftp;
            record.sftp = *server;
            started = true;
          }
        }
        break;
      case Kind::close: co_return;
      default: break;
    }
  }

  auto admitted = Admitted::take();
  if (!admitted) {
    auto op =
        fail(ch, "too many processes started over SSH on this machine (limit " + std::to_string(kMaxProcesses) + ")");
    co_await std::move(op);
    co_return;
  }
  const bool on_pty = record.pty && record.command != Record::Command::sftp;
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  Spec spec = build_spec(record, on_pty, env, sys::account());
  RunOutcome outcome;
  if (on_pty) {
    auto [cols, rows] = pty_size(record.pty->cols, record.pty->rows);
    auto op = run_pty(std::move(spec), cols, rows, ch, groups, conn_id);
    outcome = co_await std::move(op);
  } else {
    auto op = run_pipes(std::move(spec), ch, groups, conn_id);
    outcome = co_await std::move(op);
  }
  admitted->release();
  if (auto* report = std::get_if<ExitReport>(&outcome)) {
    finish(*ch, *report);
  } else if (auto* error = std::get_if<std::string>(&outcome)) {
    auto op = fail(ch, *error);
    co_await std::move(op);
  }
}

}  // namespace qz::ssh::session
