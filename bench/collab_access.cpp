// Handle resolution and access checks with 10,000 chats: a caller's token resolved to its chat, a target
// handle parsed and looked up, and the reach rules decided (global access off, so the tree and the grants
// are consulted). The floor does the bare lookups alone: token to chat id, then both chats' records copied
// out of a hash map.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/access/rules.hpp"
#include "ratio_main.hpp"

namespace bc {

using qz::collab::Collab;
using qz::collab::access::Principal;
using qz::protocol::session::SessionMeta;

constexpr int kChats = 10'000;

class MapChats final : public qz::collab::access::Chats {
 public:
  std::unordered_map<std::string, SessionMeta> held_chats;
  std::optional<SessionMeta> held(std::string_view id) const override {
    auto it = held_chats.find(std::string(id));
    if (it == held_chats.end()) return std::nullopt;
    return it->second;
  }
  std::optional<SessionMeta> stored(std::string_view) const override { return std::nullopt; }
};

struct World {
  std::filesystem::path dir;
  std::unique_ptr<Collab> collab;
  MapChats chats;
  std::vector<std::string> tokens;   // one per chat
  std::vector<std::string> targets;  // handle texts
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-collab-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    collab = std::make_unique<Collab>(dir, std::make_shared<qz::engine::LinkTokens>());
    if (!collab->set_settings({true, 8, "shared", "ask", false}).ok()) std::abort();
    const std::string here = collab->this_machine();
    // Trees of ten: a root and nine children; every fifth chat holds a read grant on the next tree's root.
    for (int i = 0; i < kChats; ++i) {
      SessionMeta m;
      m.id = "s-" + std::to_string(i);
      m.title = "chat " + std::to_string(i);
      if (i % 10 != 0) m.parent = qz::protocol::session::ParentRef{here, "", "s-" + std::to_string(i - i % 10), "", ""};
      chats.held_chats[m.id] = m;
      tokens.push_back(collab->mint_token(m.id));
      if (i % 5 == 0) collab->grant_read(m.id, here + "/s-" + std::to_string((i + 10) % kChats - (i + 10) % 10));
    }
    for (int i = 0; i < kChats; ++i) targets.push_back(here + "/s-" + std::to_string((i * 7919 + 3) % kChats));
  }
  ~World() {
    collab.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Access_ours(benchmark::State& state) {
  auto& w = world();
  std::size_t i = 0;
  std::size_t reached = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kChats;
    auto p = qz::collab::access::principal(*w.collab, w.chats, w.tokens[k], std::nullopt, std::nullopt);
    auto h = w.collab->parse_handle(w.targets[k]);
    auto target = qz::collab::access::participant_meta(*w.collab, w.chats, std::get<0>(h).session_id);
    reached += qz::collab::access::reach_here(*w.collab, std::get<0>(p), *target) != qz::collab::access::Reach::none;
  }
  benchmark::DoNotOptimize(reached);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The floor: the token and both records looked up in plain hash maps, no rules.
void BM_Access_floor(benchmark::State& state) {
  auto& w = world();
  std::unordered_map<std::string, std::string> by_token;
  for (int k = 0; k < kChats; ++k) by_token[w.tokens[k]] = "s-" + std::to_string(k);
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kChats;
    const std::string& id = by_token.find(w.tokens[k])->second;
    auto caller = w.chats.held(id);
    auto target = w.chats.held(std::string_view(w.targets[k]).substr(w.targets[k].find('/') + 1));
    found += caller && target;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace bc

BENCHMARK(bc::BM_Access_ours)->Name("CollabAccess10k/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(bc::BM_Access_floor)->Name("CollabAccess10k/floor")->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN()
