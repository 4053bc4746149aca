/*
 * Makes one blocking JSON request over the daemon's Unix socket and turns the answer, or the
 * reason there is none, into a CallResult. call() connects, writes one line and reads lines until
 * answer_of() recognises the reply, all against a single deadline. daemon_version() and
 * active_turns() are thin callers that pick one field out of the result and pass a CallErr through
 * unchanged.
 */
#include "daemon/update/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/version/version.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace {

using Clock = std::chrono::steady_clock;

CallErr io(std::string text) { return CallErr{CallErr::Kind::Io, std::move(text)}; }

// Callers pass errno as the argument, so it is read before Closer's close() can overwrite it on
// the way out.
std::string sys_text(int err) { return std::strerror(err); }

// Ends the connection on every return of call().
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Milliseconds left before `deadline`, at least 0.
int left_ms(Clock::time_point deadline) {
  // Never negative, because poll() takes a negative timeout as "wait forever". The cap of 1 << 30
  // ms, about 12 days, keeps a huge limit within int.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The answer of one line, or none to keep reading.
std::optional<CallResult<json::Value>> answer_of(std::string_view line) {
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  auto parsed = json::parse(line);
  // Lines that are not a JSON object, or carry another id, are passed over rather than treated as
  // failures, so other messages may arrive before the answer.
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) return std::nullopt;
  // An `error` member decides even when a `result` stands beside it. A code or message that is
  // missing or of another type leaves 0 or the empty string, and the text is built from those.
  if (auto e = parsed->find("error"); e != parsed->end()) {
    CallErr err{CallErr::Kind::Rpc, ""};
    if (e->is_object()) {
      auto c = e->find("code");
      if (c != e->end() && c->is_number_integer()) err.code = c->get<std::int64_t>();
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) err.message = m->get<std::string>();
    }
    err.text = "rpc error " + std::to_string(err.code) + ": " + err.message;
    return CallResult<json::Value>(std::move(err));
  }
  auto r = parsed->find("result");
  return CallResult<json::Value>(r == parsed->end() ? json::Value() : *r);
}

}  // namespace

std::string CallErr::display() const { return text; }

// The error kind tells how far the call came: after Connect nothing was sent, while after Io the
// daemon may already have acted on the request, since a lost or late answer ends there too. A
// timeout is Io even while connecting.
CallResult<json::Value> call(const std::filesystem::path& socket_path, const std::string& method,
                             const json::Value& params, std::chrono::milliseconds limit) {
  // One deadline for connecting, sending and reading together; each wait gets what the earlier
  // ones left over.
  const auto deadline = Clock::now() + limit;
  auto timed_out = [&] { return io(method + " timed out after " + std::to_string(limit.count() / 1000) + "s"); };
  // Non-blocking, so that waiting happens in poll(), where the deadline applies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return CallErr{CallErr::Kind::Connect, sys_text(errno)};
  Closer closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& native = socket_path.native();
  // The path must leave room for the terminating zero that the zeroed `addr` supplies: with
  // Linux's 108 bytes, 107 is the longest. An embedded zero would cut the path short and name
  // another socket.
  if (native.size() >= sizeof(addr.sun_path) || native.find('\0') != std::string::npos)
    return CallErr{CallErr::Kind::Connect, sys_text(EINVAL)};
  std::memcpy(addr.sun_path, native.data(), native.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return CallErr{CallErr::Kind::Connect, sys_text(errno)};
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, left_ms(deadline));
    if (n == 0) return timed_out();
    // A failed connect also makes the socket writable; SO_ERROR holds how it really ended.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return CallErr{CallErr::Kind::Connect, sys_text(err)};
  }

  json::Value request = json::Value::object();
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  std::string line;
  try {
    // Without indentation the dump stays on one line, and line feeds inside strings are escaped,
    // so the appended one is the only end mark. Invalid UTF-8 is replaced instead of throwing.
    line = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) { return CallErr{CallErr::Kind::BadAnswer, e.what()}; }

  std::size_t sent = 0;
  while (sent < line.size()) {
    // send() may take only part of the line, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a signal that would end the process.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return io("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io(sys_text(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) == 0) return timed_out();
  }

  std::string buffer;
  char chunk[8192];
  for (;;) {
    // Every complete line is examined before more is read; an unfinished tail stays in `buffer`
    // until the next chunk completes it. `one` points into `buffer`, so the erase comes after its
    // last use.
    auto nl = buffer.find('\n');
    while (nl != std::string::npos) {
      std::string_view one(buffer.data(), nl);
      if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      if (auto a = answer_of(one)) return std::move(*a);
      buffer.erase(0, nl + 1);
      nl = buffer.find('\n');
    }
    // Needed besides poll(): a daemon that keeps sending other lines leaves the socket readable,
    // and poll() would then never report a timeout.
    if (Clock::now() >= deadline) return timed_out();
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return timed_out();
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return io(sys_text(errno));
    }
    if (n == 0) {
      // A last line without its line feed still counts.
      if (auto a = answer_of(buffer)) return std::move(*a);
      return io("daemon closed the connection before answering " + method);
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

CallResult<std::string> daemon_version(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  json::Value params = json::Value::object();
  params["protocol"] = 1;
  params["client_version"] = std::string(version::package);
  auto r = call(socket, "hello", params, limit);
  if (auto* e = std::get_if<CallErr>(&r)) return *e;
  const auto& v = std::get<json::Value>(r);
  if (v.is_object()) {
    auto g = v.find("gateway_version");
    if (g != v.end() && g->is_string()) return g->get<std::string>();
  }
  // A kind of its own, so callers can tell a daemon that answered without a version from one that
  // could not be reached.
  return CallErr{CallErr::Kind::NoVersion, "hello answered without gateway_version"};
}

CallResult<std::uint64_t> active_turns(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  auto r = call(socket, "system.status", json::Value::object(), limit);
  if (auto* e = std::get_if<CallErr>(&r)) return *e;
  const auto& v = std::get<json::Value>(r);
  if (v.is_object()) {
    auto n = v.find("active_turns");
    if (n != v.end() && n->is_number_unsigned()) return n->get<std::uint64_t>();
    // A negative count falls through to BadAnswer; cast to unsigned, -1 would read as an enormous
    // number of turns.
    if (n != v.end() && n->is_number_integer() && n->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(n->get<std::int64_t>());
  }
  return CallErr{CallErr::Kind::BadAnswer, "system.status answered without active_turns"};
}

}  // namespace qz::update
