#pragma once
// A harness family as the daemon knows it whether or not a chat of it runs: the names clients give it, how a
// stored chat of it is launched and resumed, what a stopped chat of it can do, and how its adapter object is
// made and its models read. Each family's folder defines one (agents/<family>/family.cpp) and its rows of
// the agent table, and families.cpp registers them, one line each; code outside a family's folder asks the
// family instead of branching on which one it is. Every answer here is pure and never blocks, except the
// awaitable ones.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/session_description.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters {

namespace family {

using protocol::ids::Harness;

// What a chat of the family is launched with besides its folder.
struct Launch {
  std::optional<std::string> agent_cmd;      // the command line an ACP chat runs
  std::optional<std::string> account_agent;  // the agent whose account environment the chat gets
  bool operator==(const Launch&) const = default;
};

class Family {
 public:
  using Harness = protocol::ids::Harness;
  using ModelCatalog = protocol::session::ModelCatalog;
  using EnvPairs = session_spec::EnvPairs;
  template <class T>
  using Async = rt::awaitable<Result<T>>;
  using Launch = family::Launch;

  virtual ~Family() = default;
  virtual Harness harness() const = 0;

  // ---- naming
  // The texts a client may name the family by, the wire name among them. Default: the wire name.
  virtual std::vector<std::string_view> names() const;
  // The agent id to show and store for a chat running `agent`; harness::resolve_agent undoes it. Default:
  // the id of the family's own agent row.
  virtual std::string agent_id(const std::optional<std::string>& agent) const;
  // How the family's models name the tool `tool` of the MCP server `server`. Default: "mcp__server__tool".
  virtual std::string collab_tool_name(std::string_view server, std::string_view tool) const;

  // ---- a new chat
  // The agent a new chat with the requested `agent` runs and stores. Default: none (no agent of its own).
  virtual std::optional<std::string> session_agent(const std::optional<std::string>& requested) const;
  // Whether a chat running `agent` runs a command line the agent text names itself, not one a built-in
  // agent names. Default: false.
  virtual bool runs_named_command(const std::optional<std::string>& agent) const;
  // Why a new chat running `agent` is refused while terminals are turned off (it would run a command line
  // that no built-in agent names); none when it is not. Default: none.
  virtual std::optional<std::string> needs_terminal(const std::optional<std::string>& agent) const;
  // The launch of a chat running `agent`. Default: no command, the account of the family's own agent row.
  virtual Launch launch(const std::optional<std::string>& agent) const;
  // Whether a chat created without a named agent runs the family's own agent; one registered family says
  // yes. Default: no.
  virtual bool runs_by_default() const;
  // The approval mode in which a chat of the family only reads (a dispatch asked to change nothing); none
  // when the family has no such mode. Default: none.
  virtual std::optional<std::string> read_only_mode() const;
  // The name the family's probed model catalogs are kept under. Default: the wire name.
  virtual std::string catalog_name() const;

  // ---- a stored chat
  // The harness's own id of the chat `chat_id` when none was stored, derived from the chat id; none when the
  // family derives none. Default: none.
  virtual std::optional<std::string> derived_session_id(std::string_view chat_id) const;
  // Whether the harness's own id can be found in the chat's wire log, and the id one line of it carries
  // (the engine takes the first line that has one). Default: no, none.
  virtual bool keeps_session_id_in_wire_log() const;
  virtual std::optional<std::string> session_id_in_wire_line(std::string_view line) const;
  // Whether a chat of the family can be forked while no harness runs for it. Default: yes.
  virtual bool forks_when_stopped() const;

  // ---- adapter objects
  // Whether chats with the same environment and collaboration setting share one adapter object (and the
  // server it runs). Default: no, each chat gets one of its own.
  virtual bool shares_adapter() const;
  // The adapter object for chats of the family. `env` and `collab` matter only to a sharing family (its
  // server gets them); the others take each chat's environment from its spec. Default: "the {family}
  // adapter is not in this build".
  virtual Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const;
  // The models (and efforts) the harness offers in `cwd`, from a short-lived instance that serves no chat
  // and is ended before this completes; `agent` as for session_agent. Default: not in this build.
  virtual Async<ModelCatalog> probe_catalog(EnvPairs env, std::filesystem::path cwd,
                                            std::optional<std::string> agent) const;
};

// "the {family} adapter is not in this build" (kind unavailable).
Error not_in_build(Harness h);

// New instances of every registered family, in registration order: what a families record of the daemon's
// adapters is made from (each record keeps its own state, such as Claude Code's probed catalogs).
std::vector<std::shared_ptr<const Family>> make_all();
// The registered family of `h`, for the answers that need no state; every harness has one.
const Family& of(Harness h);
// Every registered family in the wire's order of harnesses (instances made once, for the answers that need
// no state).
std::span<const std::shared_ptr<const Family>> all();
// The family a client names by `text` (one of its names), or none.
const Family* named(std::string_view text);

}  // namespace family

using family::Family;

}  // namespace qz::adapters
