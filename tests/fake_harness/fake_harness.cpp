// fake_harness: a scripted stand-in for a harness program that speaks JSON lines over its standard streams.
// Tests point an adapter's command at this program and give it a script; it plays the harness's side.
//
// The script is the file named by the environment variable QZ_FAKE_SCRIPT, or by a first argument of the
// form --script=PATH (then dropped from the arguments that `expect_args` sees). Other arguments are free: the
// adapter under test passes whatever it passes to the real harness.
//
// One directive per line; leading blanks are ignored, and so are empty lines and lines starting with '#'.
// The directive's name ends at the first blank; the rest of the line (after that one blank) is its text.
//
//   expect REGEX            read the next line of standard input (line feed removed, then one trailing CR);
//                           it must contain a match of REGEX (ECMAScript syntax). Groups are kept as $1..$9.
//   skip_until REGEX        read lines until one matches, dropping the others; keeps its groups.
//   expect_eof              the next read must find the end of standard input.
//   expect_args REGEX       the arguments, joined by single blanks, must match REGEX as a whole.
//   send TEXT               write TEXT and a line feed in one write call.
//   send_crlf TEXT          write TEXT and CR LF.
//   send_nonl TEXT          write TEXT with no line end.
//   send_split N MS TEXT    write TEXT and a line feed in N pieces, one write call each, MS milliseconds apart.
//   send_hex HEX            write raw bytes given in hex (blanks allowed), e.g. "ff fe 0a"; nothing is added.
//   stderr_hex HEX          the same on standard error.
//   send_repeat N TEXT      write TEXT and a line feed N times.
//   stderr TEXT             write TEXT and a line feed to standard error.
//   stderr_flood N BYTES    write N lines of BYTES 'x' characters (each plus a line feed) to standard error.
//   sleep MS                pause.
//   close_stdout            close standard output; the process goes on.
//   ignore_sigterm          ignore SIGTERM from now on (children started later inherit it).
//   default_sigterm         SIGTERM ends this program again (children started before keep ignoring it).
//   grandchild PIDFILE [keep_stdio|own_session]
//                           fork a process that stays in this process group, writes its pid to PIDFILE and
//                           sleeps until killed. Its standard streams are /dev/null unless keep_stdio is given
//                           (then it holds this program's pipes open too). With own_session it leaves this
//                           group for a session of its own (as a harness starts its shell commands).
//   write_pid PATH          write this program's pid to PATH.
//   log PATH                from now on append every line read from standard input to PATH.
//   hang                    sleep until killed.
//   exit CODE               exit with CODE. The end of the script exits with 0.
//
// In TEXT: $1..$9 are the groups of the last expect or skip_until, ${env:NAME} is a variable's value (empty
// when unset), ${json_env:NAME} is the value as a JSON string (null when unset), ${pid} is this program's
// pid, ${cwd} its working folder as a JSON string, ${x:N} is N 'x' characters (for long lines) and $$ is one
// dollar sign.
//
// Failures exit with: 96 arguments not as expected, 97 a line not as expected, 98 standard input ended
// early, 99 a bad script. A message on standard error says which script line failed.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(int code, std::size_t line, const std::string& what) {
  std::string msg = "fake_harness: script line " + std::to_string(line) + ": " + what + "\n";
  (void)!::write(2, msg.data(), msg.size());
  std::_Exit(code);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(errno == EPIPE ? 0 : 1);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Input {
 public:
  // A line without its line end, or none at the end of input.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return logged(std::move(line));
      }
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        return logged(std::move(line));
      }
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof_ = true;
      else buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void log_to(std::string path) { log_ = std::move(path); }

 private:
  std::string logged(std::string line) {
    if (!log_.empty()) {
      std::ofstream f(log_, std::ios::app | std::ios::binary);
      f << line << '\n';
    }
    return line;
  }
  std::string buf_;
  bool eof_ = false;
  std::string log_;
};

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

long number(const std::string& s, std::size_t line) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < 0) die(99, line, "not a number: " + s);
  return v;
}

std::string expand(const std::string& text, const std::smatch& groups, bool have_groups, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '$' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char d = text[i + 1];
    if (d == '$') {
      out += '$';
      ++i;
    } else if (d >= '1' && d <= '9') {
      std::size_t g = static_cast<std::size_t>(d - '0');
      if (have_groups && g < groups.size()) out += groups[g].str();
      ++i;
    } else if (d == '{') {
      auto close = text.find('}', i);
      if (close == std::string::npos) die(99, line, "unterminated ${ in text");
      std::string name = text.substr(i + 2, close - i - 2);
      if (name == "pid") {
        out += std::to_string(::getpid());
      } else if (name == "cwd") {
        char buf[4096];
        out += json_string(::getcwd(buf, sizeof buf) ? buf : "");
      } else if (name.starts_with("x:")) {
        out += std::string(static_cast<std::size_t>(number(name.substr(2), line)), 'x');
      } else if (name.starts_with("env:")) {
        if (const char* v = std::getenv(name.c_str() + 4)) out += v;
      } else if (name.starts_with("json_env:")) {
        const char* v = std::getenv(name.c_str() + 9);
        out += v ? json_string(v) : "null";
      } else {
        die(99, line, "unknown substitution ${" + name + "}");
      }
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits off the first blank-separated word of `rest`.
std::string word(std::string& rest) {
  auto sp = rest.find(' ');
  std::string w = rest.substr(0, sp);
  rest = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
  return w;
}

void write_file(const std::string& path, const std::string& text, std::size_t line) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  if (!f) die(99, line, "cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string script_path;
  if (!args.empty() && args[0].starts_with("--script=")) {
    script_path = args[0].substr(9);
    args.erase(args.begin());
  } else if (const char* p = std::getenv("QZ_FAKE_SCRIPT")) {
    script_path = p;
  }
  if (script_path.empty()) die(99, 0, "no script: set QZ_FAKE_SCRIPT or pass --script=PATH");
  std::ifstream file(script_path);
  if (!file) die(99, 0, "cannot read script " + script_path);

  Input in;
  std::smatch groups;
  std::string matched;  // keeps the subject of `groups` alive
  bool have_groups = false;
  std::string raw;
  std::size_t lineno = 0;
  while (std::getline(file, raw)) {
    ++lineno;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string rest = raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t")));
    if (rest.empty() || rest[0] == '#') continue;
    std::string op = word(rest);
    auto regex_of = [&](const std::string& pattern) {
      try {
        return std::regex(pattern, std::regex::ECMAScript);
      } catch (const std::regex_error& e) { die(99, lineno, "bad pattern: " + std::string(e.what())); }
    };

    if (op == "expect" || op == "skip_until") {
      std::regex re = regex_of(rest);
      for (;;) {
        auto got = in.next();
        if (!got) die(98, lineno, "standard input ended; expected /" + rest + "/");
        std::smatch m;
        if (std::regex_search(*got, m, re)) {
          matched = std::move(*got);
          std::regex_search(matched, groups, re);
          have_groups = true;
          break;
        }
        if (op == "expect") die(97, lineno, "expected /" + rest + "/, got: " + *got);
      }
    } else if (op == "expect_eof") {
      if (auto got = in.next()) die(97, lineno, "expected the end of input, got: " + *got);
    } else if (op == "expect_args") {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      if (!std::regex_match(joined, regex_of(rest))) die(96, lineno, "arguments were: " + joined);
    } else if (op == "send") {
      write_all(1, expand(rest, groups, have_groups, lineno) + "\n");
    } else if (op == "send_crlf") {
      write_all(1, expand(rest, groups, have_groups, lineno) + "\r\n");
    } else if (op == "send_nonl") {
      write_all(1, expand(rest, groups, have_groups, lineno));
    } else if (op == "send_split") {
      long pieces = number(word(rest), lineno);
      long gap = number(word(rest), lineno);
      std::string text = expand(rest, groups, have_groups, lineno) + "\n";
      if (pieces < 1) die(99, lineno, "send_split needs at least one piece");
      std::size_t n = static_cast<std::size_t>(pieces), at = 0;
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t end = text.size() * (k + 1) / n;
        if (end > at) write_all(1, std::string_view(text).substr(at, end - at));
        at = end;
        if (k + 1 < n) sleep_ms(gap);
      }
    } else if (op == "send_hex" || op == "stderr_hex") {
      std::string bytes, digits;
      for (char c : rest)
        if (c != ' ') digits += c;
      if (digits.size() % 2 != 0) die(99, lineno, "odd number of hex digits");
      for (std::size_t k = 0; k < digits.size(); k += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(k, 2);
        long b = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') die(99, lineno, "not hex: " + pair);
        bytes += static_cast<char>(b);
      }
      write_all(op == "send_hex" ? 1 : 2, bytes);
    } else if (op == "send_repeat") {
      long n = number(word(rest), lineno);
      std::string text = expand(rest, groups, have_groups, lineno) + "\n";
      for (long k = 0; k < n; ++k) write_all(1, text);
    } else if (op == "stderr") {
      write_all(2, expand(rest, groups, have_groups, lineno) + "\n");
    } else if (op == "stderr_flood") {
      long n = number(word(rest), lineno);
      long bytes = number(word(rest), lineno);
      std::string text(static_cast<std::size_t>(bytes), 'x');
      text += '\n';
      for (long k = 0; k < n; ++k) write_all(2, text);
    } else if (op == "sleep") {
      sleep_ms(number(rest, lineno));
    } else if (op == "close_stdout") {
      ::close(1);
    } else if (op == "ignore_sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (op == "default_sigterm") {
      ::signal(SIGTERM, SIG_DFL);
    } else if (op == "grandchild") {
      std::string pidfile = word(rest);
      bool keep_stdio = rest == "keep_stdio";
      bool own_session = rest == "own_session";
      pid_t pid = ::fork();
      if (pid < 0) die(99, lineno, "fork failed");
      if (pid == 0) {
        if (own_session) ::setsid();
        if (!keep_stdio) {
          int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        }
        std::string tmp = pidfile + ".tmp";
        write_file(tmp, std::to_string(::getpid()), lineno);
        std::rename(tmp.c_str(), pidfile.c_str());
        for (;;) ::pause();
      }
      // The pid file is complete once this returns, so a test may read it right after our next line.
      while (::access(pidfile.c_str(), F_OK) != 0) sleep_ms(1);
    } else if (op == "write_pid") {
      write_file(expand(rest, groups, have_groups, lineno), std::to_string(::getpid()), lineno);
    } else if (op == "log") {
      in.log_to(rest);
    } else if (op == "hang") {
      for (;;) ::pause();
    } else if (op == "exit") {
      std::_Exit(static_cast<int>(number(rest, lineno)));
    } else {
      die(99, lineno, "unknown directive: " + op);
    }
  }
  return 0;
}
