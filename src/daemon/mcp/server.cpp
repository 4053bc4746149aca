#include "daemon/mcp/server.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/paths.hpp"
#include "daemon/mcp/call_threads.hpp"
#include "daemon/mcp/catalogue.hpp"
#include "daemon/mcp/frames.hpp"
#include "daemon/mcp/line_reader.hpp"
#include "daemon/mcp/tool_call.hpp"
#include "daemon/version/version.hpp"
#include "daemon/wire/frames.hpp"
#include "support/text.hpp"
#include "support/rt/rt.hpp"
#include "sys/fd.hpp"

namespace qz::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::kInvalidRequest;
using wire::kParseError;

// One diagnostic line on standard error, written whole.
void note_line(const std::string& line) {
  // Nowhere left to report a failure to write it.
  (void)sys::write_all(STDERR_FILENO, "qz mcp: " + line + "\n");
}

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Error unset(const char* name) {
  return Error(std::string(name) + " isn't set (the daemon sets it when it launches a chat)");
}

struct Endpoint {
  DaemonOptions daemon;
  std::optional<fs::path> cursor_file;
};

Result<Endpoint> endpoint(const RunOptions& o) {
  Endpoint e;
  e.daemon.note = note_line;
  if (!o.as_name) {
    auto token = env_text("QUILLORY_SESSION_TOKEN");
    if (!token) return unset("QUILLORY_SESSION_TOKEN");
    auto socket = env_text("QUILLORY_SOCKET");
    if (!socket) return unset("QUILLORY_SOCKET");
    e.daemon.socket = *socket;
    e.daemon.token = std::move(*token);
    return e;
  }
  fs::path cursor_dir;
  if (o.data_dir) {
    e.daemon.socket = *o.data_dir / "qz.sock";
    cursor_dir = *o.data_dir;
  } else if (auto socket = env_text("QUILLORY_SOCKET")) {
    e.daemon.socket = *socket;
    cursor_dir = e.daemon.socket.has_parent_path() ? e.daemon.socket.parent_path() : core::data_dir();
  } else {
    cursor_dir = core::data_dir();
    e.daemon.socket = cursor_dir / "qz.sock";
  }
  e.cursor_file = cursor_dir / ("mcp-cursor-" + *o.as_name);
  json::Value attach = json::Value::object();
  attach["name"] = *o.as_name;
  attach["title"] = o.title ? json::Value(*o.title) : json::Value();
  e.daemon.attach = std::move(attach);
  return e;
}

// The pause between two asks while the chat loads: 200 ms, or the test switch QZ_WHOAMI_RETRY_MS (1 ms to
// a day), so tests don't wait out the 5 s of asks.
std::chrono::milliseconds whoami_retry_pause() {
  if (auto v = env_text("QZ_WHOAMI_RETRY_MS")) {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc() && end == v->data() + v->size() && ms > 0 && ms <= 86'400'000)
      return std::chrono::milliseconds(ms);
  }
  return 200ms;
}

// The daemon's contract and whether this chat was dispatched; the oldest contract when it cannot say.
Selection identify(Daemon& daemon, bool external) {
  Selection s;
  s.external = external;
  Answer answer;
  for (int retries = 0;; ++retries) {
    answer = daemon.call("collab.whoami", json::Value::object());
    // The token is known but its chat is not loaded yet: it is on its way.
    const bool loading = !answer.ok() && answer.error.kind == CallError::Kind::rpc && answer.error.code == -32001 &&
                         answer.error.message.rfind("unknown session ", 0) == 0 &&
                         answer.error.message.rfind("unknown session token", 0) != 0;
    if (!loading || retries == 25) break;
    std::this_thread::sleep_for(whoami_retry_pause());
  }
  if (!answer.ok()) {
    note_line("collab.whoami: " + answer.error.text());
    return s;
  }
  const json::Value& who = *answer.value;
  if (!who.is_object()) return s;
  if (auto c = who.find("contract"); c != who.end() && c->is_number_unsigned())
    s.contract = static_cast<std::uint32_t>(c->get<std::uint64_t>() & 0xffffffffu);
  if (auto c = who.find("is_child"); c != who.end() && c->is_boolean()) s.is_child = c->get<bool>();
  return s;
}

json::Value initialize_answer(const Selection& s) {
  json::Value info = json::Value::object();
  info["name"] = "quillory";
  info["version"] = std::string(version::program);
  json::Value r = json::Value::object();
  r["protocolVersion"] = "2025-06-18";
  r["capabilities"] = json::Value::object({{"tools", json::Value::object()}});
  r["serverInfo"] = std::move(info);
  r["instructions"] = std::string(instructions(s));
  return r;
}

// Where tool calls run: a plain request as a task on the daemon handle's runtime, which sends it and writes
// the answer without waking another thread; one that may be repeated or keeps a cursor on the call threads.
struct Calls {
  CallThreads threads;
  rt::TaskGroup tasks;
};

// The output stays held until the call's frame is queued.
struct Held {
  std::shared_ptr<OutputQueue> output;
  explicit Held(std::shared_ptr<OutputQueue> o) : output(std::move(o)) { output->hold(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { output->release(); }
};

rt::awaitable<void> call_on_runtime(std::shared_ptr<Serving> s, PreparedCall call, std::shared_ptr<Held> held) {
  auto calling = s->daemon->call_task(std::move(call.rpc.method), std::move(call.rpc.params));
  auto answer = co_await std::move(calling);
  std::variant<json::Value, Failure> outcome;
  if (answer.ok()) {
    outcome = std::move(*answer.value);
  } else {
    outcome = Failure::from(answer.error);
  }
  s->output->offer(answer_frame(call, std::move(outcome)));
  held.reset();
}

// Answers one line of input; tool calls go on as Calls says.
void serve_line(const std::shared_ptr<Serving>& s, Calls& calls, std::string_view line,
                const json::Value& initialized) {
  if (text::trim(line).empty()) return;
  auto parsed = json::parse(line);
  if (!parsed.ok())
    return s->output->push(error_frame(RequestId(), kParseError, "parse error: " + parsed.error().message()));
  json::Value& msg = *parsed;
  if (!msg.is_object())
    return s->output->push(error_frame(
        RequestId(), kInvalidRequest,
        msg.is_array() ? "invalid request: batches are not supported" : "invalid request: a request is a JSON object"));
  auto id_it = msg.find("id");
  auto method_it = msg.find("method");
  // An answer from the client: this server asks nothing, so it answers to nothing.
  if (method_it == msg.end() && (msg.contains("result") || msg.contains("error"))) return;
  RequestId id = id_it != msg.end() ? RequestId::of(*id_it, line) : RequestId();
  if (method_it == msg.end() || !method_it->is_string())
    return s->output->push(error_frame(id, kInvalidRequest, "invalid request: `method` must be a string"));
  // A notification.
  if (id_it == msg.end()) return;
  const std::string method = method_it->get<std::string>();
  if (method == "initialize") return s->output->push(result_frame(id, initialized));
  if (method == "ping") return s->output->push(result_frame(id, json::Value::object()));
  if (method == "tools/list") return s->output->push(result_frame(id, json::Value::object({{"tools", s->catalogue}})));
  if (method != "tools/call") return s->output->push(error_frame(id, -32601, "method not found: " + method));
  auto params_it = msg.find("params");
  json::Value params = params_it != msg.end() ? std::move(*params_it) : json::Value();
  auto prepared = prepare_call(*s, id, std::move(params));
  if (auto* refusal = std::get_if<std::string>(&prepared)) return s->output->push(std::move(*refusal));
  auto& call = std::get<PreparedCall>(prepared);
  auto held = std::make_shared<Held>(s->output);
  if (!runs_on_runtime(call))
    return calls.threads.start([s, call = std::move(call), held = std::move(held)] { tool_call(*s, call); });
  calls.tasks.spawn(s->daemon->executor(), call_on_runtime(s, std::move(call), std::move(held)));
}

// What the read loop does with what it took: true to read on, false at the end of the input, or the error
// that ends the command.
Result<bool> take_input(const std::shared_ptr<Serving>& s, Calls& calls, LineReader& lines, LineReader::Kind kind,
                        const json::Value& initialized) {
  if (kind == LineReader::Kind::end) return false;
  if (kind == LineReader::Kind::too_long) {
    const std::string why = "the line is longer than " + std::to_string(wire::kFrameCap) + " bytes";
    // Its client waits for an answer to its own id: one it cannot be given ends the input, as the
    // daemon closes a connection that sends such a line.
    auto id = RequestId::leading(lines.text());
    if (!id) return Error(ErrorKind::parse, "reading standard input: " + why);
    s->output->push(error_frame(*id, kParseError, "parse error: " + why));
    return true;
  }
  serve_line(s, calls, lines.text(), initialized);
  return true;
}

// Standard input waited on by the runtime's one worker, so a call's line is read, sent and answered by one
// thread, woken once for the line and once for the answer. An input the reactor cannot wait on (a file)
// is read by the calling thread instead.
struct Input {
  LineReader lines;
  boost::asio::posix::stream_descriptor fd;
  Input(int in_fd, const rt::Executor& ex) : lines(in_fd, wire::kFrameCap), fd(ex) {}
  // The descriptor is the caller's: it stays open.
  ~Input() { (void)fd.release(); }
};

rt::awaitable<Result<void>> read_on_runtime(std::shared_ptr<Serving> s, std::shared_ptr<Calls> calls,
                                            std::shared_ptr<Input> in, json::Value initialized) {
  bool readable = false;
  for (;;) {
    if (auto kind = in->lines.take()) {
      auto go = take_input(s, *calls, in->lines, *kind, initialized);
      if (!go.ok()) co_return std::move(go).error();
      if (!*go) co_return ok();
      continue;
    }
    // Readiness is reported once, as it comes, and may have come while the worker ran a call: the input is
    // looked at before waiting. The one worker is the only thread taking readiness from its reactor, so
    // none comes between this look and the wait.
    if (!readable) {
      // A look that fails (it does not wait, so hardly ever) only sends the task to the wait.
      pollfd p{in->fd.native_handle(), POLLIN, 0};
      readable = ::poll(&p, 1, 0) > 0;
    }
    if (!readable) {
      boost::system::error_code ec;
      auto wait = in->fd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_await std::move(wait);
      if (ec) co_return Error("reading standard input: " + ec.message());
    }
    auto more = in->lines.read_more();
    if (!more.ok()) co_return std::move(more).error();
    readable = false;
  }
}

// Reads the input on this thread until it ends.
Result<void> read_here(const std::shared_ptr<Serving>& s, Calls& calls, LineReader& lines,
                       const json::Value& initialized) {
  for (;;) {
    auto next = lines.next();
    if (!next.ok()) return std::move(next).error();
    auto go = take_input(s, calls, lines, *next, initialized);
    if (!go.ok()) return std::move(go).error();
    if (!*go) return ok();
  }
}

// The input failed: the command ends without the answers still coming. Running calls fail at once,
// nothing more is written, and every thread is joined before the error is returned.
Error abandon(Serving& s, Calls& calls, std::thread& writer, Error why) {
  s.daemon->stop();
  s.output->abandon();
  calls.tasks.stop_blocking();
  calls.threads.join_all();
  writer.join();
  return why;
}

}  // namespace

Result<void> run(const RunOptions& o) {
  auto ep = endpoint(o);
  if (!ep.ok()) return std::move(ep).error();
  auto daemon = std::make_shared<Daemon>(std::move(ep->daemon));
  if (o.as_name) {
    if (auto err = daemon->attach()) return Error("collab.attach: " + err->text());
  }
  auto s = std::make_shared<Serving>();
  s->selection = identify(*daemon, o.as_name.has_value());
  s->catalogue = tool_list(s->selection);
  s->daemon = daemon;
  s->cursor = std::make_shared<WaitCursor>(ep->cursor_file);
  s->output = std::make_shared<OutputQueue>(o.out_fd);
  s->note = note_line;
  const json::Value initialized = initialize_answer(s->selection);

  s->output->hold();
  std::thread writer([out = s->output] {
    ::pthread_setname_np(::pthread_self(), "qz-mcp-out");
    out->write_until_done();
  });
  auto calls = std::make_shared<Calls>();
  auto in = std::make_shared<Input>(o.in_fd, daemon->executor());
  boost::system::error_code refused;
  in->fd.assign(o.in_fd, refused);
  auto read = refused ? read_here(s, *calls, in->lines, initialized)
                      : rt::block_on(daemon->executor(), read_on_runtime(s, calls, in, initialized));
  if (!read.ok()) return abandon(*s, *calls, writer, std::move(read).error());
  // Every started call is answered before the command ends: the writer ends after the last one's frame.
  s->output->release();
  rt::block_on(daemon->executor(), calls->tasks.drain());
  calls->threads.join_all();
  writer.join();
  return ok();
}

}  // namespace qz::mcp
