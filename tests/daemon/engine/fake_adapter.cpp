/*
 * Runs a real child process for each chat and speaks to it in JSON lines over two pipes.
 * Operations on a chat pass through write(), which records the line and queues it for the child's
 * standard input; the child's output lines are parsed by a reader task and come out of the stream
 * that events() hands over. Failures set by name are looked up at the start of an operation, so
 * tests can break one step at a time. One mutex guards the chats, counters and recorded lines, and
 * helpers that lock it must be called before the caller locks it itself.
 */
#include "daemon/engine/fake_adapter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "support/json/json.hpp"

namespace qz::engine::testing {

namespace {

// One line to the harness, such as op "prompt" with the content blocks and turn "t-1". Operations
// other than a prompt have no turn, and the key is then left out instead of written as null.
struct UserLine {
  std::string op;
  json::Value content;
  std::optional<std::string> turn;
};
QZ_JSON_RECORD(UserLine, (op, content, turn), .omit_if_none("turn"))

}  // namespace

// The running side of one chat. `pid` is -1 until a child exists, and `events` is empty once the
// stream has been handed out.
struct FakeAdapter::Chat {
  pid_t pid = -1;
  adapters::stdio_rpc::LineSender lines;
  std::optional<adapters::EventStream> events;
  rt::JoinHandle<void> reader, writer;
};

FakeAdapter::FakeAdapter(rt::Executor ex, std::string script) : ex_(std::move(ex)), script_(std::move(script)) {}

FakeAdapter::~FakeAdapter() {
  for (auto& [key, chat] : chats_) {
    // The guard matters because kill with -1 would signal every process the user may signal. The
    // waitpid after it reaps the child, so no zombie stays behind.
    if (chat->pid > 0) {
      ::kill(chat->pid, SIGKILL);
      ::waitpid(chat->pid, nullptr, 0);
    }
  }
}

// Finds a chat by the address of its handle. It locks m_ itself, and std::mutex is not recursive,
// so call it before taking the lock. The pointer outlives the lock because shutdown leaves the
// entry in the map.
FakeAdapter::Chat* FakeAdapter::chat_of(const adapters::Handle& h) {
  std::lock_guard l(m_);
  auto it = chats_.find(&h);
  return it == chats_.end() ? nullptr : it->second.get();
}

void FakeAdapter::fail(std::string operation, std::string message) {
  fail(std::move(operation), Error(std::move(message)));
}

void FakeAdapter::fail(std::string operation, Error error) {
  std::lock_guard l(m_);
  // A later failure for the same operation replaces the earlier one, and it stays in force for
  // every call until heal() removes it.
  failures_.insert_or_assign(std::move(operation), std::move(error));
}

void FakeAdapter::heal(const std::string& operation) {
  std::lock_guard l(m_);
  failures_.erase(operation);
}

void FakeAdapter::set_title(Result<std::optional<std::string>> answer) {
  std::lock_guard l(m_);
  title_ = std::move(answer);
}

std::vector<std::string> FakeAdapter::title_seeds() {
  std::lock_guard l(m_);
  return seeds_;
}

int FakeAdapter::starts() {
  std::lock_guard l(m_);
  return starts_;
}

std::vector<std::string> FakeAdapter::sent() {
  std::lock_guard l(m_);
  return sent_;
}

std::vector<std::string> FakeAdapter::forks() {
  std::lock_guard l(m_);
  return forks_;
}

int FakeAdapter::stops() {
  std::lock_guard l(m_);
  return stops_;
}

rt::awaitable<Result<adapters::HandlePtr>> FakeAdapter::start(adapters::SessionSpec spec) {
  {
    std::lock_guard l(m_);
    // A set failure returns before the count, so starts() leaves out attempts refused here.
    if (auto it = failures_.find("start"); it != failures_.end()) co_return it->second;
    ++starts_;
  }
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the children. A child holding a copy of its own
  // input's write end would never see end of file. The dup2 actions below give it descriptors 0
  // and 1 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) co_return Error::from_errno("pipe", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  std::string prog = QZ_FAKE_HARNESS;
  std::string arg = "--script=" + script_;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, which is why `rc` goes into the
  // error below.
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's two ends are closed here whether or not it started; were out[1] still open in this
  // process, the reader would never see the output end.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    co_return Error::from_errno("spawning the fake harness", rc);
  }
  auto chat = std::make_shared<Chat>();
  chat->pid = pid;
  auto [sink, events] = adapters::EventSink::create();
  chat->events.emplace(std::move(events));
  auto [lines, writer] = adapters::stdio_rpc::spawn_writer(tasks_, ex_, in[1]);
  chat->lines = std::move(lines);
  chat->writer = std::move(writer);
  // A readable line is emitted together with its raw text. An unreadable one becomes an error
  // notice and leaves the stream open; any other event closes it.
  chat->reader = adapters::stdio_rpc::spawn_reader(
      tasks_, ex_, out[0], [](std::string_view line) { return json::from_text<protocol::events::EventPayload>(line); },
      [sink](adapters::stdio_rpc::ReaderEvent<protocol::events::EventPayload> e) {
        using E = adapters::stdio_rpc::ReaderEvent<protocol::events::EventPayload>;
        if (auto* f = std::get_if<E::Frame>(&e.kind)) {
          sink.emit(std::move(f->frame), adapters::RawFrame{std::move(f->line)});
        } else if (auto* m = std::get_if<E::Malformed>(&e.kind)) {
          sink.notice("error", "unreadable harness line: " + m->error.to_string());
        } else {
          sink.close();
        }
      });
  auto h = std::make_shared<FakeHandle>();
  std::lock_guard l(m_);
  // The chat is registered last, so a start that failed earlier leaves no entry behind.
  chats_[h.get()] = std::move(chat);
  co_return adapters::HandlePtr(std::move(h));
}

// The id is ignored: a resumed chat is a newly started one, counted in starts() and failed by the
// name "start".
rt::awaitable<Result<adapters::HandlePtr>> FakeAdapter::resume(adapters::SessionSpec spec, std::string) {
  auto op = start(std::move(spec));
  auto r = co_await std::move(op);
  co_return r;
}

rt::awaitable<Result<adapters::HandlePtr>> FakeAdapter::fork(adapters::SessionSpec spec, std::string id) {
  {
    std::lock_guard l(m_);
    if (auto it = failures_.find("fork"); it != failures_.end()) co_return it->second;
    forks_.push_back(std::move(id));
  }
  // A fork is also a start, so it can fail under either name; with "start" set, the id is already
  // in forks().
  auto op = start(std::move(spec));
  auto r = co_await std::move(op);
  co_return r;
}

Result<void> FakeAdapter::write(const adapters::HandlePtr& h, std::string line, const std::string& op) {
  // Looked up before the lock below, as chat_of takes the same mutex.
  Chat* chat = chat_of(*h);
  std::lock_guard l(m_);
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  if (chat == nullptr) return Error("no such chat");
  // Recorded before sending, so sent() also lists a line the harness was no longer there to take.
  // A line refused by a set failure or an unknown chat is not listed.
  sent_.push_back(line);
  if (!chat->lines.send(std::move(line))) return Error(ErrorKind::closed, "the harness has gone");
  return ok();
}

rt::awaitable<Result<std::string>> FakeAdapter::prompt(adapters::HandlePtr h, adapters::ContentBlocks content) {
  std::string turn;
  {
    std::lock_guard l(m_);
    // The number is taken before the write, so a failed prompt uses it up: if the first fails, the
    // next is "t-2". The block ends here because write() locks m_ again.
    turn = "t-" + std::to_string(++turns_);
  }
  auto r = write(h, json::to_text(UserLine{"prompt", json::to_tree(content), turn}), "prompt");
  if (!r.ok()) co_return r.error();
  co_return turn;
}

rt::awaitable<Result<void>> FakeAdapter::steer(adapters::HandlePtr h, adapters::ContentBlocks content) {
  co_return write(h, json::to_text(UserLine{"steer", json::to_tree(content), std::nullopt}), "steer");
}

rt::awaitable<Result<void>> FakeAdapter::interrupt(adapters::HandlePtr h, bool cancel_queued) {
  co_return write(h, json::to_text(UserLine{"interrupt", json::Value(cancel_queued), std::nullopt}), "interrupt");
}

rt::awaitable<Result<std::optional<std::string>>> FakeAdapter::generate_title(adapters::HandlePtr, std::string seed) {
  std::optional<Result<std::optional<std::string>>> answer;
  {
    std::lock_guard l(m_);
    // The seed is kept even when no answer was set and the call ends as unsupported.
    seeds_.push_back(std::move(seed));
    answer = title_;
  }
  if (answer) co_return *answer;
  co_return adapters::Unsupported{"generate_title"}.error();
}

rt::awaitable<Result<void>> FakeAdapter::respond(adapters::HandlePtr h, std::string approval_id,
                                                 protocol::approvals::ApprovalDecision decision) {
  json::Value v = json::Value::object();
  v["id"] = approval_id;
  v["decision"] = json::to_tree(decision);
  co_return write(h, json::to_text(UserLine{"respond", v, std::nullopt}), "respond");
}

rt::awaitable<Result<void>> FakeAdapter::set_model(adapters::HandlePtr h, std::string model) {
  co_return write(h, json::to_text(UserLine{"set_model", json::Value(model), std::nullopt}), "set_model");
}

rt::awaitable<Result<void>> FakeAdapter::set_effort(adapters::HandlePtr h, std::string effort) {
  co_return write(h, json::to_text(UserLine{"set_effort", json::Value(effort), std::nullopt}), "set_effort");
}

rt::awaitable<Result<void>> FakeAdapter::set_goal(adapters::HandlePtr h, std::string objective) {
  co_return write(h, json::to_text(UserLine{"set_goal", json::Value(objective), std::nullopt}), "set_goal");
}

rt::awaitable<Result<void>> FakeAdapter::clear_goal(adapters::HandlePtr h) {
  co_return write(h, json::to_text(UserLine{"clear_goal", json::Value(), std::nullopt}), "clear_goal");
}

protocol::session::Capabilities FakeAdapter::capabilities(const adapters::Handle&) const {
  protocol::session::Capabilities c;
  c.steer = true;
  c.models = {"fake-1"};
  // Uses a mutex of its own, apart from m_, so asking for capabilities never waits on chat
  // operations.
  std::lock_guard l(label_mutex_);
  if (model_label_) c.model_options.push_back({"fake-1", *model_label_, std::nullopt, {}, std::nullopt});
  return c;
}

void FakeAdapter::set_model_label(std::optional<std::string> label) {
  std::lock_guard l(label_mutex_);
  model_label_ = std::move(label);
}

// Moves the chat's stream out, so it can be taken once. The handle must come from this adapter and
// its stream must not have been taken before.
adapters::EventStream FakeAdapter::events(adapters::Handle& h) {
  Chat* chat = chat_of(h);
  std::lock_guard l(m_);
  auto stream = std::move(*chat->events);
  chat->events.reset();
  return stream;
}

// Drops the chat's line sender but neither kills the child nor removes the entry; the destructor
// does the killing. An unknown handle is ignored and still answers ok.
rt::awaitable<Result<void>> FakeAdapter::shutdown(adapters::HandlePtr h) {
  if (Chat* chat = chat_of(*h)) chat->lines = {};
  co_return ok();
}

rt::awaitable<Result<void>> FakeAdapter::stop() {
  std::lock_guard l(m_);
  // Counted before the failure check, so a stop made to fail still shows in stops(). No child is
  // ended here.
  ++stops_;
  if (auto it = failures_.find("stop"); it != failures_.end()) co_return it->second;
  co_return ok();
}

}  // namespace qz::engine::testing
