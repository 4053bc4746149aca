#pragma once
// Turning a harness family into adapter machinery without knowing each adapter: the adapter object a chat
// needs (build_runtime) and a short-lived harness that tells which models it offers (probe_catalog).
//
// Both ask a table of families: make_builtin_families() makes one of every registered family (the daemon
// holds one for its life; one missing its adapter answers "the {family} adapter is not in this build");
// tests pass tables of stand-ins.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/family.hpp"
#include "adapters/session_description.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::harness {

using protocol::ids::Harness;
using protocol::session::ModelCatalog;
using session_spec::EnvPairs;

template <class T>
using Async = rt::awaitable<Result<T>>;

// The families adapters are made from. An empty table has none: every family is then not in this build.
class Families {
 public:
  Families() = default;
  explicit Families(std::vector<std::shared_ptr<const Family>> families) : families_(std::move(families)) {}

  // The family of `h` in this table, or null.
  const Family* find(Harness h) const;

 private:
  std::vector<std::shared_ptr<const Family>> families_;
};

// A new record of this build's adapters. What its adapters keep between chats (Claude Code's probed
// catalogs) lives as long as the record.
std::shared_ptr<const Families> make_builtin_families();

// The adapter object for a family (Family::make_adapter).
Async<std::shared_ptr<Adapter>> build_runtime(Harness h, EnvPairs env, std::optional<RuntimeCollab> collab,
                                              std::shared_ptr<const Families> families);

// The models (and efforts) a harness offers (Family::probe_catalog). `agent` is the ACP agent id (none:
// ACP_AGENT_CMD, else the built-in default). Failures while ending the instance are logged and never change
// the result.
Async<ModelCatalog> probe_catalog(Harness h, EnvPairs env, std::filesystem::path cwd, std::optional<std::string> agent,
                                  std::shared_ptr<const Families> families);

}  // namespace qz::adapters::harness
