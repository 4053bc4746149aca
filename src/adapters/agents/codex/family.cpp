/*
 * Recovers a thread id from a single logged line, and builds Codex adapters from the stored
 * options, one shared for a chat or one local to a catalog probe.
 */
#include "adapters/agents/codex/family.hpp"

#include <boost/asio/awaitable.hpp>

#include "support/json/json.hpp"

namespace qz::adapters::agents::codex {

std::optional<std::string> CodexFamily::session_id_in_wire_line(std::string_view line) const {
  // A line that does not parse, or lacks a usable id, is an ordinary miss here and not an error.
  auto parsed = json::parse(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return std::nullopt;
  auto id = params->find("threadId");
  if (id == params->end() || !id->is_string()) return std::nullopt;
  auto text = id->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

auto CodexFamily::make_adapter(EnvPairs, std::optional<RuntimeCollab>) const -> Async<std::shared_ptr<Adapter>> {
  co_return std::shared_ptr<Adapter>(std::make_shared<adapter::CodexAdapter>(opts_));
}

auto CodexFamily::probe_catalog(EnvPairs env, std::filesystem::path cwd, std::optional<std::string>) const
    -> Async<ModelCatalog> {
  // The adapter lives in this coroutine's frame, so it stays alive until the awaited probe has
  // finished.
  adapter::CodexAdapter codex(opts_);
  auto probing = codex.probe_catalog(std::move(env), std::move(cwd));
  auto catalog = co_await std::move(probing);
  co_return catalog;
}

std::shared_ptr<const Family> make_family() { return std::make_shared<const CodexFamily>(); }

}  // namespace qz::adapters::agents::codex
