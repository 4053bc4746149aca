/*
 * Carries JSON-RPC requests over a Unix stream socket, one JSON object per line, for callers on
 * several threads. A call registers its id in the shared State, writes its line, then sleeps on
 * the condition variable until the detached reader thread fills that id's slot, the stream ends or
 * the limit passes. `mu` guards the ids, the slots and the closed flag, while `write_mu` only
 * keeps request lines from mixing. The reader holds a share of State but none of LineConn, so
 * dropping the last LineConn still runs the destructor, whose shutdown ends the reader.
 */
#include "daemon/mcp/line_conn.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "sys/fd.hpp"

namespace qz::mcp {

std::string CallError::text() const { return kind == Kind::timeout ? std::string(kTimedOut) : message; }

struct LineConn::State {
  // Set before the reader thread starts and not replaced afterwards, so it is read without `mu`.
  sys::Fd fd;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::optional<json::Value>> pending;  // id -> its answer frame once read
  bool closed = false;
  std::mutex write_mu;
};

namespace {

// The id of an answer frame: an unsigned integer `id` beside `result` or `error`.
std::optional<std::uint64_t> answer_id(const json::Value& v) {
  // Requiring `result` or `error` keeps a pushed message that happens to carry an `id` from being
  // taken for an answer.
  if (!v.is_object() || (!v.contains("result") && !v.contains("error"))) return std::nullopt;
  auto it = v.find("id");
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

void read_answers(std::shared_ptr<LineConn::State> st) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(st->fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Takes out each complete line and leaves the unfinished tail for the next read: with
    // "ab\ncd\ne" the lines are "ab" and "cd", `start` ends at 6, and the erase below leaves "e".
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto v = json::parse(std::string_view(buf).substr(start, nl - start));
      if (!v.ok()) continue;
      auto id = answer_id(*v);
      if (!id) continue;
      std::lock_guard lock(st->mu);
      // An id with no slot belongs to a call that has already given up, so its late answer is
      // dropped here.
      if (auto p = st->pending.find(*id); p != st->pending.end()) {
        p->second = std::move(*v);
        // All callers share one condition variable, so waking just one could wake a call whose
        // answer this is not.
        st->cv.notify_all();
      }
    }
    buf.erase(0, start);
  }
  // Reached on end of stream and on a read error alike; without this wake-up, waiting calls would
  // sleep out their whole limit.
  std::lock_guard lock(st->mu);
  st->closed = true;
  st->cv.notify_all();
}

// How many bytes went out before a failure (all of them on success).
std::size_t write_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would by
    // default end the process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace

std::variant<std::shared_ptr<LineConn>, std::string> LineConn::open(const std::filesystem::path& socket) {
  const std::string& p = socket.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed `addr` supplies; an
  // embedded zero would cut the name short and reach another socket.
  if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos)
    return std::string(std::strerror(EINVAL));
  std::memcpy(addr.sun_path, p.data(), p.size());
  sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::string(std::strerror(errno));
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::string(std::strerror(errno));
  auto st = std::make_shared<State>();
  st->fd = std::move(fd);
  std::thread(read_answers, st).detach();
  return std::shared_ptr<LineConn>(new LineConn(std::move(st)));
}

// The reader keeps the state (and the descriptor) until it sees the end this shutdown causes.
LineConn::~LineConn() { ::shutdown(st_->fd.get(), SHUT_RDWR); }

bool LineConn::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

Answer LineConn::call(const std::string& method, const json::Value& params, std::chrono::milliseconds limit) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return Answer::failed({CallError::Kind::unsent, 0, "the daemon closed the connection"});
    id = st_->next_id++;
    // The slot must exist before the request is written, or a quick answer would find no id to
    // match and be dropped.
    st_->pending.emplace(id, std::nullopt);
  }
  json::Value frame = json::Value::object();
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  std::string line = json::dump(frame) + "\n";
  std::size_t sent;
  {
    // A lock apart from `mu`, so the reader can go on delivering answers while a write blocks on a
    // full socket.
    std::lock_guard lock(st_->write_mu);
    sent = write_all(st_->fd.get(), line);
  }
  // Saved at once, since later library calls may overwrite errno.
  const int write_errno = errno;
  std::unique_lock lock(st_->mu);
  if (sent < line.size()) {
    st_->pending.erase(id);
    // A daemon that went away before the request's first byte never saw it: that one is safe to repeat.
    return Answer::failed({sent == 0 ? CallError::Kind::unsent : CallError::Kind::io, 0,
                           std::string("writing to the daemon: ") + std::strerror(write_errno)});
  }
  // A map reference stays valid while other calls add or erase their own ids during the wait.
  auto& slot = st_->pending.at(id);
  bool settled = st_->cv.wait_for(lock, limit, [&] { return slot.has_value() || st_->closed; });
  // Moving the value out leaves the optional engaged, so `has_value()` on the next line still
  // tells whether an answer came.
  json::Value answer = slot ? std::move(*slot) : json::Value();
  bool answered = slot.has_value();
  st_->pending.erase(id);
  if (!answered) {
    // An unsettled wait means the limit passed; a settled one without an answer means the stream
    // closed.
    if (!settled) return Answer::failed({CallError::Kind::timeout, 0, kTimedOut});
    return Answer::failed({CallError::Kind::io, 0, "the daemon closed the connection before answering"});
  }
  // An `error` of null counts as success, and the code goes on to `result`.
  if (auto e = answer.find("error"); e != answer.end() && !e->is_null()) {
    CallError err{CallError::Kind::rpc, 0, ""};
    if (auto c = e->find("code"); e->is_object() && c != e->end() && c->is_number_integer()) err.code = c->get<std::int64_t>();
    if (auto m = e->find("message"); e->is_object() && m != e->end() && m->is_string()) err.message = m->get<std::string>();
    return Answer::failed(std::move(err));
  }
  auto r = answer.find("result");
  return Answer::of(r != answer.end() ? std::move(*r) : json::Value());
}

}  // namespace qz::mcp
