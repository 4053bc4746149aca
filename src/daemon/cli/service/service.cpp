#include "daemon/cli/service/service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "sys/command.hpp"
#include "sys/fs.hpp"
#include "support/text.hpp"

namespace qz::service {

namespace fsys = std::filesystem;

namespace {

constexpr int kStopChecks = 50;
constexpr int kAttempts = 3;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string lossy(const fsys::path& p) { return text::lossy_utf8(p.native()); }

// One `systemctl --user` run, both streams captured.
Result<sys::Exited> systemctl(std::vector<std::string> args) {
  sys::Command cmd;
  cmd.program = "systemctl";
  cmd.args.push_back("--user");
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return sys::run_command(cmd);
}

bool active(const Where&) {
  auto r = systemctl({"is-active", "--quiet", std::string(kUnitName)});
  return r.ok() && r->success();
}

// Specifiers are expanded in every setting: a literal "%" is written twice.
std::string escape_percent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string logs_dir(const Where& w) { return lossy(w.data_dir / "logs"); }

void print_summary(const fsys::path& unit, const fsys::path* exe, const Where& w) {
  std::cout << "qz service installed: " << lossy(unit) << "\n";
  if (exe) std::cout << "  exe:    " << lossy(*exe) << "\n";
  std::cout << "  socket: " << lossy(w.data_dir / "qz.sock") << "\n";
  std::cout << "  logs:   " << logs_dir(w) << "\n" << std::flush;
}

std::optional<std::string> read_unit(const fsys::path& unit_dir) {
  auto text = sys::read_file(unit_dir / std::string(kUnitName));
  if (!text.ok() || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The value after "Key=" of the first line that sets `key` (and, for Environment=, the variable `var`).
std::optional<std::string> setting(std::string_view unit, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= unit.size()) {
    auto end = unit.find('\n', pos);
    if (end == std::string_view::npos) end = unit.size();
    auto line = text::trim(unit.substr(pos, end - pos));
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<fsys::path> current_exe() {
  std::error_code ec;
  auto p = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno("reading /proc/self/exe", ec.value()).context("resolving current executable path");
  return p;
}

bool dry_run() {
  const char* v = std::getenv("QZ_SERVICE_DRY_RUN");
  return v != nullptr && std::string_view(v) == "1";
}

Result<fsys::path> unit_dir() {
  if (auto x = env_text("XDG_CONFIG_HOME"); x && !x->empty() && fsys::path(*x).is_absolute())
    return fsys::path(*x) / "systemd" / "user";
  auto home = env_text("HOME");
  if (!home) return Error(ErrorKind::unavailable, "environment variable not found").context("HOME is not set");
  return fsys::path(*home) / ".config" / "systemd" / "user";
}

Result<Where> where() {
  QZ_TRY(auto dir, unit_dir());
  Where w;
  w.unit_dir = std::move(dir);
  w.data_dir = core::data_dir();
  w.data_dir_env = env_text("QZ_DATA_DIR");
  w.dry_run = dry_run();
  return w;
}

fsys::path unit_path(const Where& w) { return w.unit_dir / std::string(kUnitName); }

std::string quote_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> unquote_first_word(std::string_view s) {
  s = text::trim(s);
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if ((c == '%' || c == '$') && i + 1 < s.size() && s[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

Result<std::string> unit_text(const fsys::path& exe, const Where& w) {
  auto exe_text = lossy(exe);
  auto logs = logs_dir(w);
  for (std::string_view v : {std::string_view(exe_text), std::string_view(logs)})
    if (v.find_first_of("\r\n") != std::string_view::npos)
      return Error(ErrorKind::invalid_params, "a path with a line break cannot go into a unit file: " + std::string(v));
  if (w.data_dir_env && w.data_dir_env->find_first_of("\r\n") != std::string::npos)
    return Error(ErrorKind::invalid_params, "a QZ_DATA_DIR with a line break cannot go into a unit file");
  std::string t;
  t += "[Unit]\n";
  t += "Description=qz gateway daemon (qz serve)\n";
  t += "\n[Service]\n";
  t += "ExecStart=" + quote_word(exe_text) + " serve\n";
  if (w.data_dir_env) {
    // Environment= expands no "$": only the specifier "%" and the quoting need escaping.
    std::string value = "QZ_DATA_DIR=" + *w.data_dir_env;
    std::string q = "\"";
    for (char c : value) {
      if (c == '\\' || c == '"') q += '\\';
      if (c == '%') q += '%';
      q += c;
    }
    t += "Environment=" + q + "\"\n";
  }
  t += "StandardOutput=append:" + escape_percent(logs + "/qz.out.log") + "\n";
  t += "StandardError=append:" + escape_percent(logs + "/qz.err.log") + "\n";
  t += "Restart=always\n";
  t += "RestartSec=1\n";
  t += "\n[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

Result<void> install(const Where& w, const fsys::path& exe) {
  if (auto made = sys::create_private_dirs(w.data_dir); !made.ok())
    return std::move(made).context("creating data dir " + lossy(w.data_dir));
  if (auto made = sys::create_private_dirs(w.data_dir / "logs"); !made.ok())
    return std::move(made).context("creating log dir " + logs_dir(w));
  std::error_code ec;
  fsys::create_directories(w.unit_dir, ec);
  if (ec) return Error::from_errno("creating " + lossy(w.unit_dir), ec.value());
  QZ_TRY(auto text, unit_text(exe, w));
  auto unit = unit_path(w);

  if (!w.dry_run) {
    auto reach = systemctl({"show-environment"});
    if (!reach.ok() || !reach->success())
      return Error(ErrorKind::unavailable,
                   "this user's systemd instance is not reachable (no login session, or XDG_RUNTIME_DIR is not set), "
                   "and qz runs as a systemd user service that needs it. Log in as this user and install again; "
                   "`loginctl enable-linger` keeps qz up without a login");
    (void)systemctl({"stop", std::string(kUnitName)});
    for (int i = 0; i < kStopChecks; ++i) {
      if (!active(w)) break;
      std::this_thread::sleep_for(w.stop_check_pause);
    }
  }

  {
    std::ofstream out(unit, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error::from_errno("writing " + lossy(unit), errno ? errno : EIO);
  }

  if (w.dry_run) {
    std::cout << "service install: dry run — skipped systemctl\n";
    print_summary(unit, &exe, w);
    return ok();
  }

  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(w.attempt_pause);
    auto reload = systemctl({"daemon-reload"});
    if (!reload.ok()) return std::move(reload).error().context("running `systemctl --user daemon-reload`");
    auto enable = systemctl({"enable", "--now", std::string(kUnitName)});
    if (!enable.ok()) return std::move(enable).error().context("running `systemctl --user enable`");
    if (!enable->success()) {
      std::string first(text::trim(text::lossy_utf8(enable->err)));
      last_error = first;
      auto restart = systemctl({"restart", std::string(kUnitName)});
      if (!restart.ok())
        return std::move(restart).error().context("running `systemctl --user restart` (enable fallback)");
      if (!restart->success())
        last_error = "systemctl enable failed: " + first + "\nsystemctl restart fallback also failed: " +
                     std::string(text::trim(text::lossy_utf8(restart->err)));
    }
    if (active(w)) {
      print_summary(unit, nullptr, w);
      std::cout << "  next:   qz service status   (check it's running)\n"
                << "          qz service uninstall  (stop and remove)\n"
                << std::flush;
      return ok();
    }
  }
  std::string tail = last_error.empty() ? "" : "; last error: " + last_error;
  return Error(ErrorKind::unavailable, "the service never became active in systemd after 3 attempts" + tail);
}

Result<void> uninstall(const Where& w) {
  if (w.dry_run) std::cout << "service uninstall: dry run — skipped systemctl\n";
  else (void)systemctl({"disable", "--now", std::string(kUnitName)});
  auto unit = unit_path(w);
  std::error_code ec;
  bool present = fsys::exists(fsys::symlink_status(unit, ec));
  if (present) {
    if (!fsys::remove(unit, ec) && ec) return Error::from_errno("removing " + lossy(unit), ec.value());
    if (!w.dry_run) (void)systemctl({"daemon-reload"});
  }
  std::cout << "qz service uninstalled (" << lossy(unit) << (present ? " removed" : " was not present") << ")\n"
            << std::flush;
  return ok();
}

Result<void> status(const Where& w) {
  auto shown = systemctl({"show", std::string(kUnitName), "--property=LoadState,ActiveState,MainPID"});
  if (!shown.ok()) return std::move(shown).error().context("running `systemctl --user show`");
  auto out = text::lossy_utf8(shown->out);
  auto load = setting(out, "LoadState");
  if (!shown->success() || !load || *load != "loaded") {
    std::cout << "qz service: not loaded\n" << std::flush;
    return ok();
  }
  auto state = setting(out, "ActiveState").value_or("unknown");
  if (state.empty()) state = "unknown";
  auto pid = setting(out, "MainPID");
  if (pid && !pid->empty() && *pid != "0") std::cout << "qz service: " << state << " (pid " << *pid << ")\n";
  else std::cout << "qz service: " << state << "\n";
  std::cout << "  socket: " << lossy(w.data_dir / "qz.sock") << "\n" << std::flush;
  return ok();
}

std::optional<fsys::path> installed_exe(const fsys::path& dir) {
  auto unit = read_unit(dir);
  if (!unit) return std::nullopt;
  auto exec = setting(*unit, "ExecStart");
  if (!exec) return std::nullopt;
  auto word = unquote_first_word(*exec);
  if (!word) return std::nullopt;
  return fsys::path(*word);
}

std::optional<fsys::path> installed_exe() {
  auto dir = unit_dir();
  if (!dir.ok()) return std::nullopt;
  return installed_exe(*dir);
}

std::optional<ServiceDataDir> installed_data_dir(const fsys::path& dir) {
  auto unit = read_unit(dir);
  if (!unit) return std::nullopt;
  ServiceDataDir out;
  out.data_dir = core::default_data_dir().path;
  auto env = setting(*unit, "Environment");
  if (!env) return out;
  // Environment= words are read like ExecStart's, without "$" doubling (none is written).
  std::string raw = *env;
  std::string doubled;
  for (char c : raw) {
    if (c == '$') doubled += '$';
    doubled += c;
  }
  auto word = unquote_first_word(doubled);
  constexpr std::string_view prefix = "QZ_DATA_DIR=";
  if (!word || word->substr(0, prefix.size()) != prefix) return out;
  out.env_value = word->substr(prefix.size());
  out.data_dir = fsys::path(*out.env_value);
  return out;
}

std::optional<ServiceDataDir> installed_data_dir() {
  auto dir = unit_dir();
  if (!dir.ok()) return std::nullopt;
  return installed_data_dir(*dir);
}

}  // namespace qz::service
