// The floor of the prompt benchmark: a program of its own, linked with nothing of the daemon's, that starts
// the trivial agent (acp_agent.cpp) with pipes, greets it and opens a session as a client must, then sends
// prompts one after another: the time from writing `session/prompt` to reading the agent's `session/update`
// line is what a client driving the agent itself waits for its first event. The turn's answer is read
// before the next prompt.
//
// With CHUNKS, each prompt is "chunks CHUNKS", which the agent answers with that many `session/update`
// lines: the time is then the whole turn's, from writing the prompt to reading its answer after them.
//
//   acp_prompt_floor AGENT WARMUP COUNT [CHUNKS]   prints COUNT latencies in nanoseconds, one a line
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd), buf_(1 << 16) {}
  std::string_view next() {
    if (start_ == end_) start_ = end_ = 0;
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = at + 1;
        return line;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::exit(2);
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

void send(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(2);
    done += static_cast<std::size_t>(n);
  }
}

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// The answer to request `id`, notifications before it skipped.
void answer(Lines& in, int id) {
  const std::string want = "\"id\":" + std::to_string(id) + ",";
  while (!has(in.next(), want)) {}
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const int warmup = std::atoi(argv[2]), count = std::atoi(argv[3]);
  const std::string text = argc == 5 ? std::string("chunks ") + argv[4] : "hi";
  int to_agent[2], from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_agent[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_agent[1], 1);
  char* agent_argv[] = {argv[1], nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[1], &fa, nullptr, agent_argv, environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_agent[0]);
  ::close(from_agent[1]);
  const int out = to_agent[1];
  Lines in(from_agent[0]);

  int id = 0;
  send(out, "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id) +
                ",\"method\":\"initialize\",\"params\":{\"protocolVersion\":1,\"clientCapabilities\":{}}}\n");
  answer(in, id);
  send(out, "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id) +
                ",\"method\":\"session/new\",\"params\":{\"cwd\":\"/\",\"mcpServers\":[]}}\n");
  answer(in, id);

  std::vector<long long> ns;
  for (int i = 0; i < warmup + count; ++i) {
    const std::string prompt =
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id) +
        ",\"method\":\"session/prompt\",\"params\":{\"sessionId\":\"bench-1\",\"prompt\":[{\"type\":"
        "\"text\",\"text\":\"" +
        text + "\"}]}}\n";
    const auto t0 = std::chrono::steady_clock::now();
    send(out, prompt);
    if (argc == 5) {
      answer(in, id);
    } else {
      while (!has(in.next(), "\"method\":\"session/update\"")) {}
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (argc != 5) answer(in, id);
    if (i >= warmup) ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (long long t : ns) std::printf("%lld\n", t);
  return 0;
}
