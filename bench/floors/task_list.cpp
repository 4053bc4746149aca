// The floor of the `task.list` benchmark: a program of its own, linked with nothing of ours (the SQLite C
// library only), that listens on a Unix socket and answers each request line with the list of the tasks
// in a qz database, written as the daemon writes it:
//
//   task_list SOCKET DATABASE
//
// For each request it steps the daemon's own query (every task row, oldest first) through one statement
// prepared once, and writes each row's task object into one reused buffer: the row's texts escaped, its
// numbers in decimal, and the members of the row's stored spec (JSON the daemon wrote) copied as their
// stored text, found by a scan that skips strings and brackets and decodes nothing. That is the least a
// server of those bytes must do: the rows read once, each byte of the answer written once, one write. It
// knows only what the benchmark's tasks hold (a task of the built-in Claude Code agent); a request line
// must start with `{"id":` and its digits.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const kQuery =
    "SELECT id, workspace_id, worktree_id, worktree_path, branch, status, spec, created_at, updated_at, "
    "last_error, retries FROM task ORDER BY created_at";

void put_string(std::string& out, const unsigned char* p, int n) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  int run = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(reinterpret_cast<const char*>(p + run), static_cast<std::size_t>(i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(reinterpret_cast<const char*>(p + run), static_cast<std::size_t>(n - run));
  out += '"';
}

void put_text_or_null(std::string& out, sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) out += "null";
  else put_string(out, sqlite3_column_text(st, col), sqlite3_column_bytes(st, col));
}

void put_int(std::string& out, sqlite3_int64 v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// The end of the JSON value starting at `at`: a string to its closing quote, an array or object to its
// closing bracket, anything else to the next comma or closing bracket.
std::size_t value_end(std::string_view s, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return s.size();
}

// The stored spec's members, in the order the daemon writes them.
struct Spec {
  std::string_view workspace, branch, base_ref, prompt, setup_commands, harness, agent;
};

bool read_spec(std::string_view s, Spec& spec) {
  std::string_view* members[] = {&spec.workspace,      &spec.branch,  &spec.base_ref, &spec.prompt,
                                 &spec.setup_commands, &spec.harness, &spec.agent};
  const char* const keys[] = {"\"workspace\":",      "\"branch\":",  "\"base_ref\":", "\"prompt\":",
                              "\"setup_commands\":", "\"harness\":", "\"agent\":"};
  std::size_t at = 1;
  for (int k = 0; k < 7; ++k) {
    const std::string_view key = keys[k];
    if (s.substr(at, key.size()) != key) return false;
    at += key.size();
    const std::size_t end = value_end(s, at);
    *members[k] = s.substr(at, end - at);
    at = end + 1;
  }
  return true;
}

bool list(sqlite3_stmt* st, std::string_view id, std::string& out) {
  out.clear();
  out += id;
  out += ",\"result\":{\"tasks\":[";
  bool first = true;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Spec spec;
    const std::string_view spec_text(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(st, 6)));
    if (!read_spec(spec_text, spec) || spec.harness != "\"claude_code\"" || spec.agent != "null") return false;
    const std::string_view status(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(st, 5)));
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    put_text_or_null(out, st, 0);
    out += ",\"state\":";
    put_text_or_null(out, st, 5);
    out += status == "awaiting_input" ? ",\"attention\":true" : ",\"attention\":false";
    out += ",\"workspace_path\":";
    out += spec.workspace;
    out += ",\"agent_id\":\"claude\",\"prompt\":";
    out += spec.prompt;
    out += ",\"branch\":";
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) put_text_or_null(out, st, 4);
    else out += spec.branch;
    out += ",\"base_ref\":";
    out += spec.base_ref;
    out += ",\"setup_commands\":";
    out += spec.setup_commands;
    out += ",\"worktree_path\":";
    put_text_or_null(out, st, 3);
    out += ",\"session_id\":null,\"last_error\":";
    put_text_or_null(out, st, 9);
    out += ",\"retries\":";
    put_int(out, sqlite3_column_int64(st, 10));
    out += ",\"created_at_ms\":";
    put_int(out, sqlite3_column_int64(st, 7));
    out += ",\"updated_at_ms\":";
    put_int(out, sqlite3_column_int64(st, 8));
    out += '}';
  }
  sqlite3_reset(st);
  out += "]}}\n";
  return rc == SQLITE_DONE;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void serve(int fd, sqlite3_stmt* st, std::string& out) {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t start = 0, scan = have;
    have += static_cast<std::size_t>(n);
    while (const void* nl = std::memchr(buf.data() + scan, '\n', have - scan)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      const std::string_view line(buf.data() + start, at - start);
      std::size_t digits = 6;
      if (line.substr(0, digits) != "{\"id\":") return;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (!list(st, line.substr(0, digits), out) || !send_all(fd, out)) return;
      start = scan = at + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: task_list SOCKET DATABASE\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, kQuery, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "task_list: cannot read %s\n", argv[2]);
    return 1;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("task_list: listen");
    return 1;
  }
  std::string out;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    serve(fd, st, out);
    ::close(fd);
  }
}
