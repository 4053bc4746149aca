/*
 * Starts OpenCode servers for the family and reads a model catalog from one. make_adapter is the
 * single place that starts a server; probe_catalog uses it for a short-lived one, reads through
 * fetch_catalog and stops the server before it returns. Errors travel as values, so a failed start
 * ends either call early.
 */
#include "adapters/agents/opencode/family.hpp"

#include <boost/asio/awaitable.hpp>

#include "adapters/agents/opencode/adapter.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode {

namespace {
constexpr std::string_view kProbeTarget = "qz::adapters::harness";
}

// For example, server "files" and tool "read" give "files_read".
std::string OpencodeFamily::collab_tool_name(std::string_view server, std::string_view tool) const {
  std::string out(server);
  out.append("_").append(tool);
  return out;
}

auto OpencodeFamily::make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const
    -> Async<std::shared_ptr<Adapter>> {
  auto started = co_await adapter::OpencodeAdapter::start_server(std::move(env), std::move(collab), opts_);
  if (!started.ok()) co_return std::move(started).error();
  co_return std::shared_ptr<Adapter>(std::move(started).value());
}

auto OpencodeFamily::probe_catalog(EnvPairs env, std::filesystem::path cwd, std::optional<std::string>) const
    -> Async<ModelCatalog> {
  auto serving = make_adapter(std::move(env), std::nullopt);
  auto server = co_await std::move(serving);
  if (!server.ok()) co_return std::move(server).error();
  auto fetching = fetch_catalog(*server, std::move(cwd));
  // Kept as a result and not checked here, so that a failed fetch still reaches the stop below.
  auto catalog = co_await std::move(fetching);
  auto stopping = (*server)->stop();
  auto stopped = co_await std::move(stopping);
  if (!stopped.ok()) log::warn(kProbeTarget, "opencode: catalog probe stop failed: " + stopped.error().to_string());
  co_return catalog;
}

auto OpencodeFamily::fetch_catalog(std::shared_ptr<Adapter> server, std::filesystem::path cwd) const
    -> Async<ModelCatalog> {
  // The cast gives null for any other kind of adapter. `server` is held by value, which keeps
  // `own` valid across the `co_await`.
  auto* own = dynamic_cast<adapter::OpencodeAdapter*>(server.get());
  if (own == nullptr) co_return family::not_in_build(harness());
  auto c = co_await own->catalog(text::lossy_utf8(cwd.string()));
  co_return c;
}

std::shared_ptr<const Family> make_family() { return std::make_shared<const OpencodeFamily>(); }

}  // namespace qz::adapters::agents::opencode
