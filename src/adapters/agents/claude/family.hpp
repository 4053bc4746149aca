#pragma once
// The Claude Code family: a chat's Claude Code session id is its own id without the "s-", so a stored chat
// can always be resumed; clients may call it "claude" as well as by its wire name.

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/family.hpp"

namespace qz::adapters::agents::claude {

class ClaudeFamily final : public Family {
 public:
  // `opts` go to every adapter object it makes (tests run another program with shorter waits).
  explicit ClaudeFamily(adapter::Options opts = {}) : opts_(std::move(opts)) {}

  Harness harness() const override { return Harness::claude_code; }
  std::vector<std::string_view> names() const override { return {"claude", "claude_code"}; }
  std::optional<std::string> read_only_mode() const override { return "plan"; }
  std::string catalog_name() const override { return "claude"; }
  std::optional<std::string> derived_session_id(std::string_view chat_id) const override;
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const override;
  Async<ModelCatalog> probe_catalog(EnvPairs env, std::filesystem::path cwd,
                                    std::optional<std::string> agent) const override;

 private:
  adapter::Options opts_;
};

// A new instance, with state of its own where the family keeps any.
std::shared_ptr<const Family> make_family();

}  // namespace qz::adapters::agents::claude
