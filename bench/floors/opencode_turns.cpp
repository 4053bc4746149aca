// The floor of the OpenCode events benchmark: a program of its own, linked with nothing of the daemon's,
// that starts `opencode serve` on 127.0.0.1 as the adapter does, waits for it to answer, makes a session
// in the chat's folder and opens that folder's event stream (`GET /event`), then runs turns one after
// another over libcurl, the HTTP client the adapter uses too: the time from posting the message
// (`POST /session/{id}/message`, the body the adapter sends) to reading the session's `session.idle` line,
// the stream's bytes only split at their line feeds in between (the delta lines counted, nothing decoded),
// is the least any client of the same server waits for the same turn. Between turns, untimed, it reads the
// post's answer.
//
//   opencode_turns_floor OPENCODE CWD WARMUP COUNT   prints COUNT lines "NANOSECONDS DELTAS", one a turn
#include <curl/curl.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "opencode_turns_floor: %s\n", what);
  std::exit(3);
}

// A form value as curl writes it.
std::string escaped(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One whole request and its body; fails the program on a transport error.
long request(const std::string& url, const char* post, std::string& body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_slist* headers = nullptr;
  if (post != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK ? status : -1;
}

// The event stream as it arrives: split at line feeds, a line cut by the end of a read copied once.
struct Stream {
  std::string session;  // "sessionID":"ses_..." of the chat's session
  std::string partial;
  bool connected = false;
  int deltas = 0;
  std::optional<Clock::time_point> idle;

  void line(std::string_view l) {
    if (!has(l, "data:")) return;
    if (!connected) connected = has(l, "\"type\":\"server.connected\"");
    if (!has(l, session)) return;
    if (has(l, "\"type\":\"message.part.delta\"")) ++deltas;
    else if (!idle && has(l, "\"type\":\"session.idle\"")) idle = Clock::now();
  }
};

std::size_t split(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const char* p = data;
  const char* end = data + size * n;
  while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    const char* nl = static_cast<const char*>(found);
    if (!s->partial.empty()) {
      s->partial.append(p, nl);
      s->line(s->partial);
      s->partial.clear();
    } else {
      s->line(std::string_view(p, static_cast<std::size_t>(nl - p)));
    }
    p = nl + 1;
  }
  s->partial.append(p, end);
  return size * n;
}

// The transfers on one multi handle: the event stream, which lasts, and at most one post at a time.
struct Transfers {
  CURLM* multi = curl_multi_init();
  CURL* stream = nullptr;
  CURL* post = nullptr;
  bool posted = false;  // the post has its answer

  // Runs the transfers until `done` holds; the stream's end or a failed post ends the program.
  template <class Done>
  void run_until(Done&& done) {
    while (!done()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (m->easy_handle == stream) fail("the event stream ended");
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (m->data.result != CURLE_OK || status != 200) fail("POST /session/{id}/message failed");
        posted = true;
      }
      if (done()) return;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* opencode = argv[1];
  const std::string cwd = argv[2];
  const int warmup = std::atoi(argv[3]), count = std::atoi(argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int from_server[2];
  if (::pipe2(from_server, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, from_server[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that the npm wrapper and the native program it starts end together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* server_argv[] = {opencode, "serve", "--hostname", "127.0.0.1", "--port", "0", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, opencode, &fa, &attr, const_cast<char**>(server_argv), environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(from_server[1]);

  // The listen address from the line that names it.
  std::string out, base;
  for (char buf[4096];;) {
    const ssize_t n = ::read(from_server[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("opencode serve ended before naming its address");
    out.append(buf, static_cast<std::size_t>(n));
    const auto at = out.find("http://");
    const auto nl = at == std::string::npos ? at : out.find('\n', at);
    if (nl != std::string::npos) {
      base = out.substr(at, nl - at);
      while (!base.empty() && (base.back() == '\r' || base.back() == ' ')) base.pop_back();
      break;
    }
  }
  for (std::string body; request(base + "/doc", nullptr, body) != 200; body.clear())
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

  CURL* any = curl_easy_init();
  const std::string directory = "directory=" + escaped(any, cwd);
  curl_easy_cleanup(any);
  std::string made;
  if (request(base + "/session?" + directory, "{}", made) != 200) fail("POST /session failed");
  const auto at = made.find("\"id\":\"");
  if (at == std::string::npos) fail("POST /session answered no id");
  const std::string id = made.substr(at + 6, made.find('"', at + 6) - at - 6);

  Stream events;
  events.session = "\"sessionID\":\"" + id + "\"";
  Transfers t;
  t.stream = curl_easy_init();
  const std::string events_url = base + "/event?" + directory;
  curl_easy_setopt(t.stream, CURLOPT_URL, events_url.c_str());
  curl_easy_setopt(t.stream, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(t.stream, CURLOPT_WRITEFUNCTION, split);
  curl_easy_setopt(t.stream, CURLOPT_WRITEDATA, &events);
  curl_multi_add_handle(t.multi, t.stream);
  t.run_until([&] { return events.connected; });

  const std::string message_url = base + "/session/" + id + "/message?" + directory;
  const char* message = R"({"parts":[{"type":"text","text":"go on"}]})";
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  std::vector<std::pair<long long, int>> turns;
  for (int i = 0; i < warmup + count; ++i) {
    std::string answer;
    t.post = curl_easy_init();
    curl_easy_setopt(t.post, CURLOPT_URL, message_url.c_str());
    curl_easy_setopt(t.post, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(t.post, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(t.post, CURLOPT_POSTFIELDS, message);
    curl_easy_setopt(t.post, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(t.post, CURLOPT_WRITEDATA, &answer);
    t.posted = false;
    events.deltas = 0;
    events.idle.reset();
    const auto t0 = Clock::now();
    curl_multi_add_handle(t.multi, t.post);
    t.run_until([&] { return events.idle.has_value(); });
    const auto t1 = *events.idle;
    // The post answers once the turn has ended.
    t.run_until([&] { return t.posted; });
    curl_multi_remove_handle(t.multi, t.post);
    curl_easy_cleanup(t.post);
    t.post = nullptr;
    if (i >= warmup)
      turns.emplace_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), events.deltas);
  }
  curl_slist_free_all(json);
  curl_multi_remove_handle(t.multi, t.stream);
  curl_easy_cleanup(t.stream);
  curl_multi_cleanup(t.multi);
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_server[0]);
  for (auto [ns, deltas] : turns) std::printf("%lld %d\n", ns, deltas);
  return 0;
}
