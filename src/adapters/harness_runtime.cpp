#include "adapters/harness_runtime.hpp"

#include <boost/asio/awaitable.hpp>

namespace qz::adapters::harness {

const Family* Families::find(Harness h) const {
  for (const auto& f : families_)
    if (f->harness() == h) return f.get();
  return nullptr;
}

std::shared_ptr<const Families> make_builtin_families() { return std::make_shared<const Families>(family::make_all()); }

Async<std::shared_ptr<Adapter>> build_runtime(Harness h, EnvPairs env, std::optional<RuntimeCollab> collab,
                                              std::shared_ptr<const Families> families) {
  const Family* f = families->find(h);
  if (f == nullptr) co_return family::not_in_build(h);
  auto making = f->make_adapter(std::move(env), std::move(collab));
  auto made = co_await std::move(making);
  co_return made;
}

Async<ModelCatalog> probe_catalog(Harness h, EnvPairs env, std::filesystem::path cwd, std::optional<std::string> agent,
                                  std::shared_ptr<const Families> families) {
  const Family* f = families->find(h);
  if (f == nullptr) co_return family::not_in_build(h);
  auto probing = f->probe_catalog(std::move(env), std::move(cwd), std::move(agent));
  auto catalog = co_await std::move(probing);
  co_return catalog;
}

}  // namespace qz::adapters::harness
