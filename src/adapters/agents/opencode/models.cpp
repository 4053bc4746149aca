/*
 * Builds the catalog of models, efforts and agent defaults that a chat can choose from. fetch
 * gathers the server's config, providers and agents together with the choices saved on disk, and
 * build merges them without any I/O. The lookups on Catalog then answer from the maps that build
 * filled. Model ids have the form "provider/model" throughout, and efforts, saved defaults, cost
 * rates and context windows are all keyed by them.
 */
#include "adapters/agents/opencode/models.hpp"

#include "adapters/agents/opencode/routes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::agents::opencode::models {

namespace {

constexpr std::string_view kTarget = "qz::adapters::agents::opencode::models";

// Unknown names get 7, behind all known ones. The loop bound and this value both equal the length
// of the list, so a new name means changing all three.
int variant_rank(std::string_view v) {
  static constexpr std::string_view kOrder[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  for (int i = 0; i < 7; ++i)
    if (kOrder[i] == v) return i;
  return 7;
}

std::optional<std::string> text(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto f = v.find(key);
  if (f == v.end() || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

// Entries lacking either id are dropped. The order of the file is kept, because build ranks models
// by it.
std::vector<ModelRef> refs(const json::Value& v) {
  std::vector<ModelRef> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    auto p = text(e, "providerID");
    auto m = text(e, "modelID");
    if (p && m) out.push_back({*p, *m});
  }
  return out;
}

// Providers that are objects with a text id and a non-empty models object.
std::vector<const json::Value*> used_providers(const json::Value& providers) {
  // The pointers refer into `providers`, which must outlive the result. Callers read the id and
  // `models` of each entry without checking, relying on the tests below.
  std::vector<const json::Value*> out;
  if (!providers.is_object()) return out;
  auto list = providers.find("providers");
  if (list == providers.end() || !list->is_array()) return out;
  for (const auto& p : *list) {
    if (!text(p, "id")) continue;
    auto m = p.find("models");
    if (m == p.end() || !m->is_object() || m->empty()) continue;
    out.push_back(&p);
  }
  return out;
}

}  // namespace

// Known efforts go from weakest to strongest, then the others by name: max, turbo, low, fast
// becomes low, max, fast, turbo.
void sort_variants(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    int ra = variant_rank(a), rb = variant_rank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
}

// An unknown model and a model without variants both give an empty list; `knows` tells them apart.
std::vector<std::string> Catalog::efforts_for(std::string_view model) const {
  auto f = efforts.find(std::string(model));
  return f == efforts.end() ? std::vector<std::string>{} : f->second;
}

bool Catalog::knows(std::string_view model) const { return efforts.contains(std::string(model)); }

bool Catalog::offers(std::string_view model, std::string_view variant) const {
  auto f = efforts.find(std::string(model));
  return f != efforts.end() && std::find(f->second.begin(), f->second.end(), variant) != f->second.end();
}

// No agent means the default agent. A named agent that is not in the map gets an empty pin, not
// the default agent's.
AgentPin Catalog::agent_pin(const std::optional<std::string>& agent) const {
  const auto& name = agent ? agent : default_agent;
  if (!name) return {};
  auto f = agent_pins.find(*name);
  return f == agent_pins.end() ? AgentPin{} : f->second;
}

std::optional<std::string> Catalog::default_model_for(const std::optional<std::string>& agent) const {
  auto pin = agent_pin(agent);
  if (pin.model) return pin.model;
  return default_model;
}

// The agent's pinned variant counts only for the model pinned with it, and only if that model
// offers it. With "p1/m1" pinned at "high", "p1/m1" gives "high", while "p1/m2" falls through to
// the saved effort, or to none.
std::optional<std::string> Catalog::default_effort_for(std::string_view model,
                                                       const std::optional<std::string>& agent) const {
  auto pin = agent_pin(agent);
  if (pin.model && *pin.model == model && pin.variant && offers(model, *pin.variant)) return pin.variant;
  auto f = default_efforts.find(std::string(model));
  if (f != default_efforts.end()) return f->second;
  return std::nullopt;
}

protocol::session::ModelCatalog Catalog::to_protocol() const {
  protocol::session::ModelCatalog out;
  // Each option is copied, so that its default effort can be filled in while the catalog stays
  // unchanged.
  for (auto m : models) {
    m.default_effort = default_effort_for(m.value, std::nullopt);
    out.models.push_back(std::move(m));
  }
  out.default_model = default_model_for(std::nullopt);
  if (out.default_model) out.default_effort = default_effort_for(*out.default_model, std::nullopt);
  return out;
}

// An empty XDG_STATE_HOME counts as unset. A missing home, an unreadable file or broken JSON gives
// an empty state and no error, because saved choices only refine the catalog.
SavedState read_saved_state() {
  SavedState s;
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    dir = std::filesystem::path(xdg) / "opencode";
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return s;
    dir = std::filesystem::path(home) / ".local/state/opencode";
  }
  auto bytes = sys::read_file(dir / "model.json");
  if (!bytes.ok()) return s;
  auto v = json::parse(bytes.value());
  if (!v.ok() || !v.value().is_object()) return s;
  const auto& root = v.value();
  if (auto f = root.find("variant"); f != root.end() && f->is_object())
    for (auto it = f->begin(); it != f->end(); ++it)
      if (it.value().is_string()) {
        auto val = it.value().get<std::string>();
        // "default" and empty text mean that no variant was chosen, so they are not stored and
        // cannot pass for a real effort.
        if (!val.empty() && val != "default") s.variant[it.key()] = val;
      }
  if (auto f = root.find("recent"); f != root.end()) s.recent = refs(*f);
  if (auto f = root.find("favorite"); f != root.end()) s.favorite = refs(*f);
  return s;
}

// The steps build on each other: the provider loop fills `efforts`, which the check of saved
// variants needs, and the agent loop fills the pins, which the choice of default agent needs. The
// default model comes last, since finding one returns early.
Catalog build(const json::Value& config, const json::Value& providers, const std::vector<json::Value>& agents,
              const SavedState& saved) {
  Catalog c;
  auto used = used_providers(providers);
  for (const auto* p : used) {
    std::string pid = *text(*p, "id");
    std::string pname = text(*p, "name").value_or("");
    if (pname.empty()) pname = pid;
    const auto& ms = (*p)["models"];
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      const auto& m = it.value();
      // `capabilities.toolcall` is read first and `tool_call` only when that is absent. Just an
      // explicit false drops the model, from the list and from `efforts`; a model that says
      // nothing stays.
      const json::Value* toolcall = nullptr;
      if (m.is_object()) {
        auto caps = m.find("capabilities");
        if (caps != m.end() && caps->is_object()) {
          auto tc = caps->find("toolcall");
          if (tc != caps->end()) toolcall = &*tc;
        }
        if (toolcall == nullptr) {
          auto tc = m.find("tool_call");
          if (tc != m.end()) toolcall = &*tc;
        }
      }
      if (toolcall != nullptr && toolcall->is_boolean() && !toolcall->get<bool>()) continue;
      std::string id = pid + "/" + it.key();
      std::vector<std::string> variants;
      if (m.is_object())
        if (auto v = m.find("variants"); v != m.end() && v->is_object())
          for (auto vi = v->begin(); vi != v->end(); ++vi) variants.push_back(vi.key());
      sort_variants(variants);
      // A deprecated model is not listed, but its efforts are still recorded below, so `knows` and
      // `offers` keep answering for it.
      if (text(m, "status").value_or("") != "deprecated") {
        protocol::session::ModelOption o;
        o.value = id;
        o.label = text(m, "name").value_or("");
        if (o.label.empty()) o.label = id;
        o.provider = pname;
        o.efforts = variants;
        c.models.push_back(std::move(o));
      }
      c.efforts[id] = std::move(variants);
    }
  }
  // Recent models come first, then favorites, then the rest. With two recent entries the first
  // favorite ranks 2, and a model in both lists takes its recent rank. The rest share SIZE_MAX,
  // and the stable sort leaves them in the server's order.
  auto rank = [&](const std::string& id) -> std::size_t {
    for (std::size_t i = 0; i < saved.recent.size(); ++i)
      if (saved.recent[i].provider + "/" + saved.recent[i].model == id) return i;
    for (std::size_t i = 0; i < saved.favorite.size(); ++i)
      if (saved.favorite[i].provider + "/" + saved.favorite[i].model == id) return saved.recent.size() + i;
    return SIZE_MAX;
  };
  std::stable_sort(c.models.begin(), c.models.end(),
                   [&](const auto& a, const auto& b) { return rank(a.value) < rank(b.value); });
  // A saved variant that its model does not offer is left out, so default_efforts holds usable
  // values only.
  for (const auto& [model, variant] : saved.variant)
    if (c.offers(model, variant)) c.default_efforts[model] = variant;
  // The first agent in the list that is neither a subagent nor hidden; one without a mode
  // qualifies. It serves when the config names no agent, or one that is not listed.
  std::optional<std::string> fallback_agent;
  for (const auto& a : agents) {
    auto name = text(a, "name");
    if (!name) continue;
    AgentPin pin;
    if (auto m = a.find("model"); m != a.end() && m->is_object()) {
      auto p = text(*m, "providerID");
      auto id = text(*m, "modelID");
      if (p && id) pin.model = *p + "/" + *id;
    }
    if (auto v = text(a, "variant"); v && !v->empty() && *v != "default") pin.variant = v;
    // Stored even when empty, since the test of the configured default agent takes a name in this
    // map as proof that the agent exists.
    c.agent_pins[*name] = pin;
    bool hidden = a.contains("hidden") && a["hidden"].is_boolean() && a["hidden"].get<bool>();
    if (!fallback_agent && text(a, "mode").value_or("") != "subagent" && !hidden) fallback_agent = name;
  }
  if (auto d = text(config, "default_agent"); d && c.agent_pins.contains(*d)) c.default_agent = d;
  else c.default_agent = fallback_agent;
  // Default model.
  if (auto m = text(config, "model"); m && !m->empty()) {
    // A model set in the config is taken as written, without a check that a provider lists it, and
    // overrides the saved history.
    c.default_model = m;
    return c;
  }
  const json::Value* list = nullptr;
  if (providers.is_object())
    if (auto f = providers.find("providers"); f != providers.end() && f->is_array()) list = &*f;
  // Next comes the first recent model that a provider still lists; entries whose provider or model
  // is gone are passed over.
  for (const auto& r : saved.recent) {
    if (list == nullptr) break;
    for (const auto& p : *list) {
      if (text(p, "id") != r.provider) continue;
      auto ms = p.is_object() ? p.find("models") : p.end();
      if (ms != p.end() && ms->is_object() && ms->contains(r.model)) {
        c.default_model = r.provider + "/" + r.model;
        return c;
      }
    }
  }
  if (list == nullptr || list->empty()) return c;
  std::optional<std::string> chosen;
  const json::Value* cfg_providers = nullptr;
  if (config.is_object())
    if (auto f = config.find("provider"); f != config.end() && f->is_object() && !f->empty()) cfg_providers = &*f;
  // If the config names providers, only those are eligible, and the first one in the server's
  // order wins. Without a match there is no default model. If it names none, the server's first
  // provider is taken; the list is known to be non-empty here.
  if (cfg_providers != nullptr) {
    for (const auto& p : *list)
      if (auto id = text(p, "id"); id && cfg_providers->contains(*id)) {
        chosen = id;
        break;
      }
  } else {
    chosen = text((*list)[0], "id");
  }
  if (!chosen) return c;
  // The server's `default` object maps a provider to its model: {"p1": "m1"} with p1 chosen gives
  // "p1/m1". Without an entry the default stays unset.
  if (auto d = providers.find("default"); d != providers.end() && d->is_object())
    if (auto m = text(*d, chosen->c_str())) c.default_model = *chosen + "/" + *m;
  return c;
}

// Covers deprecated models and those without tool calls too, as the filters of build do not apply
// here. The cost object is passed on whole.
std::map<std::string, json::Value> cost_rates_from_providers(const json::Value& providers) {
  std::map<std::string, json::Value> out;
  for (const auto* p : used_providers(providers)) {
    std::string pid = *text(*p, "id");
    const auto& ms = (*p)["models"];
    for (auto it = ms.begin(); it != ms.end(); ++it)
      if (it.value().is_object())
        if (auto c = it.value().find("cost"); c != it.value().end() && c->is_object()) out[pid + "/" + it.key()] = *c;
  }
  return out;
}

std::map<std::string, std::uint64_t> context_windows_from_providers(const json::Value& providers) {
  std::map<std::string, std::uint64_t> out;
  for (const auto* p : used_providers(providers)) {
    std::string pid = *text(*p, "id");
    const auto& ms = (*p)["models"];
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      if (!it.value().is_object()) continue;
      auto l = it.value().find("limit");
      if (l == it.value().end() || !l->is_object()) continue;
      auto c = l->find("context");
      // A limit of 0, like a missing or negative one, leaves the model out, so a value found in
      // the map is always positive.
      if (c != l->end() && c->is_number_unsigned() && c->get<std::uint64_t>() > 0)
        out[pid + "/" + it.key()] = c->get<std::uint64_t>();
    }
  }
  return out;
}

// The client and folder are taken by value, so the coroutine's frame owns them across its
// suspensions. Config and providers are required, and a failure of either ends the fetch with its
// context added.
rt::awaitable<Result<std::shared_ptr<const Catalog>>> fetch(http::Client client, std::string directory) {
  auto config = co_await client.call(routes::config(directory));
  if (!config.ok()) co_return std::move(config).error().context("reading opencode config");
  auto providers = co_await client.call(routes::providers(directory));
  if (!providers.ok()) co_return std::move(providers).error().context("listing opencode providers");
  auto agents = co_await client.call(routes::agents(directory));
  std::vector<json::Value> agent_list;
  // A failed agent request is only logged: the list stays empty, so the catalog has no pins and no
  // default agent, but its models are still usable.
  if (agents.ok()) agent_list = http::elements(std::move(agents).value());
  else log::warn(kTarget, "opencode: GET /agent failed, agents' own models unknown: " + agents.error().to_string());
  // Reading the file blocks, so it is moved off the thread that runs the coroutine.
  auto saved = co_await rt::spawn_blocking([] { return read_saved_state(); });
  co_return std::make_shared<const Catalog>(build(config.value(), providers.value(), agent_list, saved));
}

}  // namespace qz::adapters::agents::opencode::models
