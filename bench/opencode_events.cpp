// OpenCode event-stream events per second: the whole adapter path (libcurl stream, our SSE splitter, the
// folder's dispatcher, routing to the chat and mapping to item deltas on the chat's event sink) against a
// plain read-and-split loop over the same stream: libcurl (the transport both sides use) hands its bytes
// to a callback that finds each line feed with memchr and counts the "data:" lines, copying only a line cut
// in two by the end of a read. A floor: it is the least any reader of the stream must do, and parses and
// maps nothing. Goal: at least half its rate. A rate over a long stream (about 20 MB), as a folder's stream
// stays open for the daemon's life: each run also connects, and the adapter then catches up on its chats
// with a few requests of its own, which in a short stream would weigh as much as a fifth of the events.
// The stream is what a turn streams: a text part opens, then its deltas come, and the adapter adds each to
// the open part as it does for a live turn. The chat's events are taken as the engine's pump takes them
// (event_count.hpp), on the thread the sink's release wakes it on, as in the daemon; the pump's own work
// on them is the engine's, not the adapter's, and is left out.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <string>
#include <string_view>

#include "adapters/agents/opencode/shared.hpp"
#include "common/http_stub.hpp"
#include "event_count.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

namespace oc = qz::adapters::agents::opencode;
constexpr int kEvents = 100000;

const std::string& body() {
  static const std::string b = [] {
    std::string out = "data: {\"type\":\"server.connected\",\"properties\":{}}\n\n";
    out +=
        R"(data: {"type":"message.part.updated","properties":{"part":{"id":"prt_1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":""}}})"
        "\n\n";
    for (int i = 0; i < kEvents; ++i)
      out +=
          R"(data: {"id":"evt_)" + std::to_string(i) +
          R"(","type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"text","delta":"streaming tokens, one after the other "}})" +
          "\n\n";
    return out;
  }();
  return b;
}

qz::testing::HttpStub& stub() {
  static qz::testing::HttpStub s;
  return s;
}

void serve_events(qz::testing::HttpStub& s) {
  s.route("GET", "/event", [](const qz::testing::StubRequest&) {
    return qz::testing::StubReply::sse([](qz::testing::StubStream& out) {
      const std::string& b = body();
      for (std::size_t at = 0; at < b.size(); at += 65536) out.write(b.substr(at, 65536));
    });
  });
}

void BM_Events_ours(benchmark::State& state) {
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 2}};
  auto& s = stub();
  serve_events(s);
  for (auto _ : state) {
    oc::adapter::Options opts;
    opts.backoff_initial = std::chrono::milliseconds(10000);
    auto server = std::make_shared<oc::adapter::OpencodeServer>(opts, runtime.executor());
    server->client = oc::http::Client(s.origin());
    auto session = std::make_shared<oc::adapter::SessionCtx>("s-1", "ses_1", "/w");
    auto rx = std::move(*session->receiver);
    server->sessions["ses_1"] = session;
    oc::adapter::ensure_event_supervisor(server, "/w");
    // The part's start, then its deltas.
    long got = qz::rt::block_on(runtime, qz::bench::count_events(std::move(rx), kEvents + 1));
    if (got != kEvents + 1) state.SkipWithError("events lost");
    server->end_streams();
    server.reset();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  runtime.shutdown();
}

struct PlainCount {
  std::string partial;  // the start of a line the last read cut
  long lines = 0;

  void line(std::string_view l) {
    if (l.size() >= 5 && l.compare(0, 5, "data:") == 0) ++lines;
  }
};

std::size_t plain_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<PlainCount*>(user);
  const char* p = data;
  const char* end = data + size * n;
  while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    const char* nl = static_cast<const char*>(found);
    if (!c->partial.empty()) {
      c->partial.append(p, nl);
      c->line(c->partial);
      c->partial.clear();
    } else {
      c->line(std::string_view(p, static_cast<std::size_t>(nl - p)));
    }
    p = nl + 1;
  }
  c->partial.append(p, end);
  return size * n;
}

void BM_Events_floor(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& s = stub();
  serve_events(s);
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    PlainCount count;
    std::string url = s.origin() + "/event?directory=%2Fw";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, plain_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &count);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (count.lines != kEvents + 2) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_Events_ours)->Name("OpencodeEvents/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Events_floor)->Name("OpencodeEvents/floor")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

QZ_BENCH_RATIO_MAIN();
