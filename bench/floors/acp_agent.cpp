// A trivial Agent Client Protocol agent for the prompt benchmark, linked with nothing of the daemon's: JSON-RPC
// lines on standard input, answers on standard output, each written with one write(). `initialize` and
// `session/new` get the least a client accepts; `session/prompt` gets one `session/update` (an agent message
// chunk "ok") and its answer (stop reason end_turn) in one write; a prompt whose text is "chunks N" gets N
// such updates instead, each its own write as a streaming agent sends them (texts "c1" ... "cN"), then its
// answer; any other request an empty result; notifications nothing. Requests are read with plain string
// searches: the benchmark's clients write "method" and a numeric "id" as members of the request's top level.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string_view member(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return rest.substr(0, n);
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    done += static_cast<std::size_t>(n);
  }
}

std::string result(std::string_view id, std::string_view body) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":" + std::string(body) + "}\n";
}

void answer(std::string_view line) {
  const std::string_view id = member(line, "\"id\":");
  const std::string_view method = member(line, "\"method\":");
  if (id.empty()) return;
  if (method == "initialize") {
    write_all(result(id, R"({"protocolVersion":1,"agentCapabilities":{},"authMethods":[]})"));
  } else if (method == "session/new") {
    write_all(result(id, R"({"sessionId":"bench-1"})"));
  } else if (method == "session/prompt" && line.find("\"text\":\"chunks ") != std::string_view::npos) {
    const std::string_view n = member(line, "\"text\":\"chunks ");
    const int chunks = std::atoi(std::string(n).c_str());
    for (int i = 1; i <= chunks; ++i)
      write_all(
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"c)" +
          std::to_string(i) + "\"}}}}\n");
    write_all(result(id, R"({"stopReason":"end_turn"})"));
  } else if (method == "session/prompt") {
    write_all(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}}}})"
        "\n" +
        result(id, R"({"stopReason":"end_turn"})"));
  } else {
    write_all(result(id, "{}"));
  }
}

}  // namespace

int main() {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(0, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (const void* nl = std::memchr(buf.data() + start, '\n', have - start)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      answer(std::string_view(buf.data() + start, at - start));
      start = at + 1;
    }
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
  }
}
