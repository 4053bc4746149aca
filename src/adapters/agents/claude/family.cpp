/*
 * Makes Claude adapters from the stored options, a fresh one for each call, and leaves the mapping
 * from chat id to session id to the adapter code.
 */
#include "adapters/agents/claude/family.hpp"

#include <boost/asio/awaitable.hpp>

namespace qz::adapters::agents::claude {

std::optional<std::string> ClaudeFamily::derived_session_id(std::string_view chat_id) const {
  return adapter::session_id_of(chat_id);
}

auto ClaudeFamily::make_adapter(EnvPairs, std::optional<RuntimeCollab>) const -> Async<std::shared_ptr<Adapter>> {
  co_return std::shared_ptr<Adapter>(std::make_shared<adapter::ClaudeAdapter>(opts_));
}

auto ClaudeFamily::probe_catalog(EnvPairs env, std::filesystem::path cwd, std::optional<std::string>) const
    -> Async<ModelCatalog> {
  // This local lives in the coroutine frame, so it outlasts the probe awaited below.
  adapter::ClaudeAdapter claude(opts_);
  auto probing = claude.probe_catalog(std::move(env), std::move(cwd));
  auto catalog = co_await std::move(probing);
  co_return catalog;
}

std::shared_ptr<const Family> make_family() { return std::make_shared<const ClaudeFamily>(); }

}  // namespace qz::adapters::agents::claude
