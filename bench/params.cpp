// Reading a typical `session.prompt` params object (a text block and a file reference) into its record with
// our parameter reader, against nlohmann's own get<> of an equivalent struct, from the same parsed tree.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "daemon/params/parse.hpp"
#include "protocol/params/session.hpp"
#include "ratio_main.hpp"

namespace bpar {

struct PeerText {
  std::string text;
};
struct PeerFileRef {
  std::string workspace_path;
  std::string path;
};
using PeerBlock = std::variant<PeerText, PeerFileRef>;
struct PeerPrompt {
  std::string session_id;
  std::vector<PeerBlock> content;
};

// nlohmann finds this overload by argument-dependent lookup: PeerBlock is a std::variant, but its
// template arguments live in bpar, so functions declared here are considered. The "type" string
// picks the alternative, and at() throws on a missing key.
void from_json(const nlohmann::ordered_json& j, PeerBlock& b) {
  const auto type = j.at("type").get<std::string>();
  if (type == "text") b = PeerText{j.at("text").get<std::string>()};
  else if (type == "file_reference")
    b = PeerFileRef{j.at("workspace_path").get<std::string>(), j.at("path").get<std::string>()};
  else throw std::invalid_argument("unknown block");
}

// The vector conversion default-constructs a PeerBlock for each array element and passes it to the
// overload above; PeerText, as the first alternative, makes that possible.
void from_json(const nlohmann::ordered_json& j, PeerPrompt& p) {
  j.at("session_id").get_to(p.session_id);
  j.at("content").get_to(p.content);
}

// Parsed once, on the first call, and returned by reference; both benchmarks fetch it before their
// loops, so parsing the JSON text is not timed.
const qz::json::Value& params() {
  static const qz::json::Value v = qz::json::Value::parse(R"({
    "session_id": "s-7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
    "content": [
      {"type": "text", "text": "The login test fails after the last refactor. Look at the session store first, then run the whole suite and tell me what changed in the token refresh path."},
      {"type": "file_reference", "workspace_path": "/home/dev/src/webapp", "path": "src/auth/session_store.ts"}
    ]
  })");
  return v;
}

void ours(benchmark::State& state) {
  const auto& v = params();
  for (auto _ : state) {
    // The record is built and destroyed inside the iteration, so its allocations and frees count
    // towards the time, as they do in peer.
    auto r = qz::params::parse<qz::protocol::params::SessionPromptParams>(v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(ours)->Name("prompt_params/ours");

void peer(benchmark::State& state) {
  const auto& v = params();
  for (auto _ : state) {
    auto r = v.get<PeerPrompt>();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(peer)->Name("prompt_params/peer");

}  // namespace bpar

QZ_BENCH_RATIO_MAIN()
