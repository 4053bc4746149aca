#pragma once
// Turning a harness family into adapter machinery without knowing each adapter: the adapter object a chat
// needs (build_runtime) and a short-lived harness that tells which models it offers (probe_catalog).
//
// Each family plugs its constructor and its catalog probe into a Families record; make_builtin_families()
// makes one of the adapters of this build (the daemon holds one for its life), and a family missing there
// answers "the {family} adapter is not in this build". Tests pass records of their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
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

struct Families {
  // The stateless adapters: they hold nothing of their own, start nothing and cannot fail.
  std::function<std::shared_ptr<Adapter>()> codex;
  std::function<std::shared_ptr<Adapter>()> claude_code;
  std::function<std::shared_ptr<Adapter>()> acp;
  // Starts an OpenCode server with the environment added (and its collaboration plugin when given); the
  // adapter owns it.
  std::function<Async<std::shared_ptr<Adapter>>(EnvPairs, std::optional<RuntimeCollab>)> opencode;

  // Catalog probes that start and end their own child: environment, working folder.
  std::function<Async<ModelCatalog>(EnvPairs, std::filesystem::path)> codex_probe;
  std::function<Async<ModelCatalog>(EnvPairs, std::filesystem::path)> claude_probe;
  // OpenCode's catalog as read from a running server (the adapter `opencode` made) for a working folder.
  std::function<Async<ModelCatalog>(std::shared_ptr<Adapter>, std::filesystem::path)> opencode_fetch;
  // The ACP adapter's own probe: agent command, environment, working folder; it ends its agent itself.
  std::function<Async<ModelCatalog>(std::string, EnvPairs, std::filesystem::path)> acp_probe;
};

// A new record of this build's adapters. What its adapters keep between chats (Claude Code's probed
// catalogs) lives as long as the record.
std::shared_ptr<const Families> make_builtin_families();

// The adapter object for a family. Only OpenCode starts a process (its shared server) and only it can fail;
// `env` and `collab` matter only there, the other adapters take each chat's environment from its spec.
Async<std::shared_ptr<Adapter>> build_runtime(Harness family, EnvPairs env, std::optional<RuntimeCollab> collab,
                                              std::shared_ptr<const Families> families);

// The models (and efforts) a harness offers, from a short-lived instance that serves no chat and is ended
// before this completes. `agent` is the ACP agent id (none: ACP_AGENT_CMD, else the built-in default).
// Failures while ending the instance are logged and never change the result.
Async<ModelCatalog> probe_catalog(Harness family, EnvPairs env, std::filesystem::path cwd,
                                  std::optional<std::string> agent, std::shared_ptr<const Families> families);

}  // namespace qz::adapters::harness
