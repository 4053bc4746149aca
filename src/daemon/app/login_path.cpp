#include "daemon/app/login_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>

#include "adapters/agents/def.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/path_gate.hpp"
#include "sys/spawn.hpp"

namespace qz::login_path {
namespace {

constexpr std::string_view target = "qz::login_path";

// Reads lines as they come and remembers the first marker line.
class MarkerScanner {
 public:
  explicit MarkerScanner(std::size_t cap) : cap_(cap) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty() && !decided_) {
      auto nl = bytes.find('\n');
      auto piece = bytes.substr(0, nl);
      if (!overlong_) {
        if (line_.size() + piece.size() > cap_) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }
  // End of output: a last line without a line feed counts too.
  void finish() {
    if (!decided_ && (!line_.empty() || overlong_)) end_line();
  }
  bool decided() const { return decided_; }
  std::optional<std::string> result() const {
    if (!decided_ || invalid_ || value_.empty()) return std::nullopt;
    return value_;
  }

 private:
  void end_line() {
    if (!overlong_) {
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!text::is_valid_utf8(line)) invalid_ = true;
      if (line.starts_with(marker)) {
        value_ = std::string(line.substr(marker.size()));
        decided_ = true;
      }
    }
    line_.clear();
    overlong_ = false;
  }

  std::size_t cap_;
  std::string line_;
  bool overlong_ = false;
  bool invalid_ = false;
  bool decided_ = false;
  std::string value_;
};

// Path components as a path's own iteration would compare them: the root, then the segments, with empty
// and "." segments dropped (a leading "." stays).
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    auto seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!seg.empty() && !(seg == "." && !(first && out.empty()))) out.push_back(seg);
    first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

class DirList {
 public:
  void add(std::string_view candidate) {
    if (candidate.empty()) return;
    auto comps = components(candidate);
    for (const auto& seen : seen_) {
      if (seen == comps) return;
    }
    entries_.emplace_back(candidate);
    seen_.push_back(components(entries_.back()));  // views into the deque's stable strings
  }
  void add_split(std::string_view list) {
    std::size_t i = 0;
    while (true) {
      auto colon = list.find(':', i);
      add(list.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i));
      if (colon == std::string_view::npos) return;
      i = colon + 1;
    }
  }
  const std::deque<std::string>& entries() const { return entries_; }

 private:
  std::deque<std::string> entries_;
  std::vector<std::vector<std::string_view>> seen_;
};

}  // namespace

std::optional<std::string> probe(const ProbeOptions& options) {
  sys::Spawn spec;
  spec.program = options.program;
  spec.args = options.args;
  spec.env = options.env;
  spec.out = sys::Stdio::pipe();
  spec.group = sys::Group::session;
  // This probe is what settles the daemon's PATH: it cannot wait for it.
  spec.search = sys::Search::process;
  auto started = sys::spawn(spec);
  if (!started) return std::nullopt;
  const pid_t pid = started->pid;
  sys::Fd rd = std::move(started->out);

  auto deadline = std::chrono::steady_clock::now() + options.limit;
  MarkerScanner scanner(options.line_cap);
  bool exited = false, eof = false;
  auto reap = [&] {
    if (exited) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) exited = true;
    return exited;
  };
  char buf[8192];
  bool failed = false;
  // Output is read while the shell runs, so a chatty profile cannot fill the pipe and stall it. Reading ends
  // at end of output, or once the shell has exited and nothing more is ready: a background process that
  // the profile started may hold the pipe open for ever.
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto wait = std::min(options.poll_interval, left);
    if (eof) {
      if (reap()) break;
      ::usleep(static_cast<useconds_t>(wait.count()) * 1000);
      continue;
    }
    pollfd p{rd.get(), POLLIN, 0};
    // Once the shell has exited, only what is ready now is read.
    int n = ::poll(&p, 1, exited ? 0 : static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = eof = true;
    } else if (n == 0) {
      if (exited) break;
      // The shell may write its last lines and exit between this poll and the reap: once it has exited,
      // everything it wrote is in the pipe for the next poll.
      reap();
    } else {
      ssize_t got = ::read(rd.get(), buf, sizeof buf);
      if (got > 0) {
        scanner.feed({buf, static_cast<std::size_t>(got)});
      } else if (got == 0) {
        eof = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        failed = eof = true;
      }
    }
  }

  if (!reap()) {
    ::kill(-pid, SIGKILL);
    rd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return std::nullopt;
  }
  if (failed) return std::nullopt;
  scanner.finish();
  return scanner.result();
}

Result<std::string> merge(const std::optional<std::string>& login, std::string_view inherited,
                          const std::optional<std::filesystem::path>& home) {
  DirList list;
  if (login) list.add_split(*login);
  list.add_split(inherited);
  if (home && !home->empty()) {
    for (const auto* def : adapters::agents::table()) {
      for (auto rel : def->install_paths) {
        auto dir = (*home / std::filesystem::path(rel)).parent_path();
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) list.add(dir.native());
      }
    }
  }
  std::string joined;
  for (const auto& e : list.entries()) {
    if (e.find(':') != std::string::npos) return Error("path segment contains separator `:`");
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

namespace {

// Probe and merge: the PATH to adopt, or none when it would not change.
std::optional<std::string> learn() {
  auto login = probe();
  if (!login) log::warn(target, "could not read the login shell's PATH; harness spawns use the inherited PATH");
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  std::optional<std::filesystem::path> home_dir;
  if (home != nullptr) home_dir = std::filesystem::path(home);
  auto merged = merge(login, path ? path : "", home_dir);
  if (!merged.ok()) {
    log::warn(target, "not adopting the login shell's PATH: " + merged.error().to_string());
    return std::nullopt;
  }
  // Nothing found and nothing inherited: an empty PATH would search only the current folder, while an unset
  // one keeps the C library's default search list.
  if (path == nullptr && merged->empty()) return std::nullopt;
  if (path != nullptr && *merged == path) return std::nullopt;
  return std::move(merged).value();
}

}  // namespace

void adopt() {
  if (auto path = learn()) ::setenv("PATH", path->c_str(), 1);
}

Adoption::Adoption() {
  if (std::getenv("PATH") == nullptr) {
    adopt();
    return;
  }
  sys::hold_path();
  thread_ = std::thread([] {
    // A login shell's start costs as much CPU as loading thousands of chats: it waits until start-up is
    // through or a program is about to start.
    sys::wait_until_path_wanted();
    std::optional<std::string> path;
    try {
      path = learn();
    } catch (const std::exception& e) {
      log::warn(target, std::string("could not adopt the login shell's PATH: ") + e.what());
    }
    sys::release_path(std::move(path));
  });
}

Adoption::~Adoption() {
  if (!thread_.joinable()) return;
  sys::want_path();
  thread_.join();
}

}  // namespace qz::login_path
