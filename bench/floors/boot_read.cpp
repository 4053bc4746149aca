// The start-up floors of the serve benchmark: a small program of its own, linked with nothing of the
// daemon's (SQLite and simdjson only), that reads what a start-up over a data dir reads and exits.
//
//   boot_read summaries DATA_DIR   a plain C reader: the rows of the chat, workspace and approval tables,
//                                  each table stepped once with a bare SELECT (no join, no count per row),
//                                  then per chat the files a start opens: its boot summary read whole (its
//                                  log's ring offset found by a byte search, nothing decoded), its log read
//                                  from that offset and split into lines, its raw log opened. The least a
//                                  start that finds every summary must read: the same rows and files, each
//                                  byte once, and every core of the process busy from the first row on
//                                  (the rows are read on one thread while the others already read the
//                                  files of the chats listed so far);
//   boot_read logs DATA_DIR        the rows, then every chat's whole log parsed line by line with simdjson
//                                  on-demand, each value visited: a start with no summary to begin from.
//
// In both, the chats are read by as many threads as the process may run on, as the daemon's loaders are:
// the others from the first chat row on, the calling thread once it has read the rows. Exits 0 when every
// chat was read.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace {

namespace od = simdjson::ondemand;

// The rows the daemon lists its chats from, every column read; the chats' ids handed to `take`.
const char* const kRows =
    "SELECT s.id, w.host_id, w.path, s.harness, s.title, s.state, s.model, s.branch, s.created_at, s.last_seq, "
    "s.archived_at, (SELECT COUNT(*) FROM approval a WHERE a.session_id = s.id AND a.status = 'pending'), "
    "s.approval_mode, s.agent, s.hidden_at, s.pinned_at, s.last_seen_seq, s.limit_wait, s.issue, s.parent_ref, "
    "s.effort, s.reviewed_seq, s.account FROM session s JOIN workspace w ON w.id = s.workspace_id";

template <class Take>
bool read_rows(const std::string& db_path, Take take) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, kRows, -1, &st, nullptr) == SQLITE_OK;
  std::uint64_t touched = 0;
  while (ok && sqlite3_step(st) == SQLITE_ROW) {
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER)
        touched += static_cast<std::uint64_t>(sqlite3_column_int64(st, c));
      else touched += static_cast<std::uint64_t>(sqlite3_column_bytes(st, c));
    }
    take(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok && touched > 0;
}

// The chat, workspace and approval rows, each table stepped once, every column read; the chats' ids
// handed to `take` as they are stepped.
template <class Take>
bool read_plain_rows(const std::string& db_path, Take take) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return false;
  std::uint64_t touched = 0;
  bool ok = true;
  for (const char* sql :
       {"SELECT * FROM workspace", "SELECT * FROM approval WHERE status = 'pending'", "SELECT * FROM session"}) {
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    const bool chats = std::strstr(sql, "FROM session") != nullptr;
    while (ok && sqlite3_step(st) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_INTEGER)
          touched += static_cast<std::uint64_t>(sqlite3_column_int64(st, c));
        else touched += static_cast<std::uint64_t>(sqlite3_column_bytes(st, c));
      }
      if (chats) take(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok && touched > 0;
}

// The log's ring offset in a summary's text, found by bytes: the summary writer's `"ring_offset":N`.
bool find_ring_offset(const std::string& text, std::uint64_t& offset) {
  static constexpr char kKey[] = "\"ring_offset\":";
  const void* at = ::memmem(text.data(), text.size(), kKey, sizeof kKey - 1);
  if (at == nullptr) return false;
  const char* p = static_cast<const char*>(at) + sizeof kKey - 1;
  const char* end = text.data() + text.size();
  if (p == end || *p < '0' || *p > '9') return false;
  offset = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) offset = offset * 10 + static_cast<std::uint64_t>(*p - '0');
  return true;
}

// The file from `offset` on, with simdjson's padding after it; false when it cannot be read.
bool read_file(const std::string& path, std::uint64_t offset, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const std::uint64_t size =
      static_cast<std::uint64_t>(st.st_size) > offset ? static_cast<std::uint64_t>(st.st_size) - offset : 0;
  out.resize(size + simdjson::SIMDJSON_PADDING);
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

// Visits every value below `v`; a sum of what was read, so that nothing is skipped unread.
std::uint64_t visit(od::value v) {
  std::uint64_t sum = 0;
  switch (v.type()) {
    case od::json_type::object:
      for (auto field : v.get_object()) {
        sum += field.unescaped_key().value().size();
        sum += visit(field.value());
      }
      break;
    case od::json_type::array:
      for (auto element : v.get_array()) sum += visit(element.value());
      break;
    case od::json_type::string: sum += v.get_string().value().size(); break;
    case od::json_type::number: sum += static_cast<std::uint64_t>(v.get_double().value()); break;
    case od::json_type::boolean: sum += v.get_bool().value() ? 1 : 0; break;
    case od::json_type::null: sum += v.is_null() ? 1 : 0; break;
  }
  return sum;
}

// Every value of every document in `text` (JSON lines); the number of documents, or -1 on bad JSON.
long parse_lines(od::parser& parser, const std::string& text) {
  long docs = 0;
  try {
    od::document_stream stream =
        parser.iterate_many(text.data(), text.size(), std::max<std::size_t>(text.size(), 1 << 20));
    std::uint64_t sum = 0;
    for (auto doc : stream) {
      for (auto field : doc.get_object()) {
        sum += field.unescaped_key().value().size();
        sum += visit(field.value());
      }
      ++docs;
    }
    if (sum == 0 && docs > 0) return -1;
  } catch (const simdjson::simdjson_error&) { return -1; }
  return docs;
}

// The tail's lines found, as the log keeps them unparsed until they are asked for.
long split_lines(const std::string& text) {
  long lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(nl) + 1;
    ++lines;
  }
  return lines;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "summaries") != 0 && std::strcmp(argv[1], "logs") != 0)) {
    std::fprintf(stderr, "usage: boot_read summaries|logs DATA_DIR\n");
    return 2;
  }
  const bool summaries = std::strcmp(argv[1], "summaries") == 0;
  const std::string root = argv[2];
  // The chats listed so far; readers wait for more until the rows are done.
  std::vector<std::string> ids;
  std::mutex mu;
  std::condition_variable listed;
  bool rows_done = false;
  std::size_t next = 0;
  std::atomic<std::size_t> failed{0};
  auto take_next = [&](std::string& id) {
    std::unique_lock lk(mu);
    listed.wait(lk, [&] { return next < ids.size() || rows_done; });
    if (next >= ids.size()) return false;
    id = ids[next++];
    return true;
  };
  auto reader = [&] {
    od::parser parser;
    std::string text, id;
    while (take_next(id)) {
      const std::string dir = root + "/sessions/" + id;
      bool ok = true;
      if (summaries) {
        std::uint64_t ring_offset = 0;
        ok = read_file(dir + "/boot.json", 0, text) && find_ring_offset(text, ring_offset) &&
             read_file(dir + "/events.jsonl", ring_offset, text) && split_lines(text) >= 0;
        if (const int fd = ::open((dir + "/raw.jsonl").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
        else ok = false;
      } else {
        ok = read_file(dir + "/events.jsonl", 0, text) && parse_lines(parser, text) > 0;
      }
      if (!ok) failed.fetch_add(1);
    }
  };
  bool rows_ok = false;
  {
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < usable_cores(); ++t) others.emplace_back(reader);
    // The readers are woken a batch of chats at a time, not once a row.
    auto take = [&](const char* id) {
      bool wake = false;
      {
        std::lock_guard lk(mu);
        ids.emplace_back(id);
        wake = ids.size() % 64 == 0;
      }
      if (wake) listed.notify_all();
    };
    rows_ok = summaries ? read_plain_rows(root + "/qz.sqlite3", take) : read_rows(root + "/qz.sqlite3", take);
    {
      std::lock_guard lk(mu);
      rows_done = true;
    }
    listed.notify_all();
    reader();
  }
  if (!rows_ok) {
    std::fprintf(stderr, "boot_read: cannot read the chat rows\n");
    return 1;
  }
  if (failed.load() > 0 || ids.empty()) {
    std::fprintf(stderr, "boot_read: %zu of %zu chats not read\n", failed.load(), ids.size());
    return 1;
  }
  return 0;
}
