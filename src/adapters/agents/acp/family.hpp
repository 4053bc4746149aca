#pragma once
// The ACP family: any agent that speaks the Agent Client Protocol, a built-in one (a registry row of the
// agent table, launched by its words) or a command line of the user's own. Its chats keep their agent's id,
// get the account of a built-in agent, and cannot be forked without a running agent.

#include <memory>

#include "adapters/family.hpp"
#include "support/rt/group.hpp"

namespace qz::adapters::agents::acp {

class AcpFamily : public Family {
 public:
  Harness harness() const override { return Harness::acp; }
  // The agent's id when the table lists it, else "acp:" and the command; "claude-code-acp" for none.
  std::string agent_id(const std::optional<std::string>& agent) const override;
  std::string collab_tool_name(std::string_view server, std::string_view tool) const override;
  // The requested agent, else ACP_AGENT_CMD when set and UTF-8, else "claude-code-acp".
  std::optional<std::string> session_agent(const std::optional<std::string>& requested) const override;
  // Any agent but a built-in one is the command line it names.
  bool runs_named_command(const std::optional<std::string>& agent) const override;
  std::optional<std::string> needs_terminal(const std::optional<std::string>& agent) const override;
  // A built-in agent: its launch words and its own account; any other command: itself, on whatever sign-in
  // it keeps; none: nothing.
  Launch launch(const std::optional<std::string>& agent) const override;
  bool forks_when_stopped() const override { return false; }
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const override;
  // Probes the command the chat's agent runs (see session_agent).
  Async<ModelCatalog> probe_catalog(EnvPairs env, std::filesystem::path cwd,
                                    std::optional<std::string> agent) const override;

 protected:
  // The catalog of the agent run by `command`, from a new session of a short-lived agent.
  virtual Async<ModelCatalog> probe_agent(std::string command, EnvPairs env, std::filesystem::path cwd) const;

 private:
  // Reaps the children of dropped handles for every adapter this family makes; joined when the family goes.
  std::shared_ptr<rt::TaskGroup> reaps_ = std::make_shared<rt::TaskGroup>();
};

// The command an agent text runs: the launch words of the built-in ACP agent of that id joined with single
// blanks, otherwise the text itself.
std::string agent_command(std::string_view agent);

// A new instance, with state of its own where the family keeps any.
std::shared_ptr<const Family> make_family();

}  // namespace qz::adapters::agents::acp
